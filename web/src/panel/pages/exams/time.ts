// Exam times are read and typed in the school's time zone, whatever the clock of the computer the
// administrator uses: the schedule on the board and the one in the panel must agree. The three
// zones are fixed offsets (Indonesia keeps no summer time), so plain arithmetic is enough.

const HOUR = 3_600_000;
export const DAY = 24 * HOUR;

const OFFSETS: Record<string, number> = { WIB: 7, WITA: 8, WIT: 9 };

export interface Zone {
  name: string;
  offset: number;
}

export function zoneOf(name: string): Zone {
  return OFFSETS[name] ? { name, offset: OFFSETS[name] * HOUR } : { name: 'WIB', offset: OFFSETS.WIB * HOUR };
}

const two = (n: number) => String(n).padStart(2, '0');

// The wall clock of the zone as a UTC date (only its UTC fields are read).
function wall(ms: number, zone: Zone): Date {
  return new Date(ms + zone.offset);
}

// "2026-03-02T07:30", the value of a datetime-local input.
export function toInput(ms: number, zone: Zone): string {
  if (!ms) return '';
  return wall(ms, zone).toISOString().slice(0, 16);
}

// The instant an input's value means in the zone; 0 for an empty or unreadable value, which the
// server refuses with its own message.
export function fromInput(text: string, zone: Zone): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text);
  if (!m) return 0;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) - zone.offset;
}

// "2026-03-02", as the server writes an exam's day.
export function dayOf(ms: number, zone: Zone): string {
  return wall(ms, zone).toISOString().slice(0, 10);
}

// The first session proposed for a new exam, as input values: today from the next full hour while
// the school day still has room for it (never before 07.30, starting at 14.00 at the latest), else
// tomorrow at 07.30; two hours long either way.
export function firstSlot(now: number, zone: Zone): { start: string; end: string } {
  const wallNow = now + zone.offset;
  const midnight = wallNow - (((wallNow % DAY) + DAY) % DAY);
  const firstLesson = 7.5 * HOUR;
  let start = Math.max(midnight + firstLesson, (Math.floor(wallNow / HOUR) + 1) * HOUR);
  if (start > midnight + 14 * HOUR) start = midnight + DAY + firstLesson;
  const text = (wallMs: number) => new Date(wallMs).toISOString().slice(0, 16);
  return { start: text(start), end: text(start + 2 * HOUR) };
}

// "07.30", the Indonesian way of writing a time.
export function clock(ms: number, zone: Zone): string {
  const d = wall(ms, zone);
  return `${two(d.getUTCHours())}.${two(d.getUTCMinutes())}`;
}

const WEEKDAYS = ['Minggu', 'Senin', 'Selasa', 'Rabu', 'Kamis', 'Jumat', 'Sabtu'];
const MONTHS = ['Januari', 'Februari', 'Maret', 'April', 'Mei', 'Juni', 'Juli', 'Agustus', 'September', 'Oktober', 'November', 'Desember'];

// "Senin, 2 Maret 2026" for a day written "2026-03-02".
export function longDay(day: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return `${WEEKDAYS[d.getUTCDay()]}, ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

// "2 Mar" for an instant.
export function shortDate(ms: number, zone: Zone): string {
  const d = wall(ms, zone);
  return `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()].slice(0, 3)}`;
}

// A session's time span: "07.30–09.30" within one day, "2 Mar 07.30 – 3 Mar 12.00" across days;
// withDay puts the day in front of a one-day span.
export function span(start: number, end: number, zone: Zone, withDay = false): string {
  // An end at midnight belongs to the day before.
  if (dayOf(start, zone) === dayOf(end - 1, zone)) {
    const times = `${clock(start, zone)}–${clock(end, zone)}`;
    return withDay ? `${shortDate(start, zone)} · ${times}` : times;
  }
  return `${shortDate(start, zone)} ${clock(start, zone)} – ${shortDate(end, zone)} ${clock(end, zone)}`;
}

// The length of a session in words: "2 jam", "1 jam 30 menit", "45 menit".
export function lengthText(ms: number): string {
  if (ms <= 0) return '';
  const minutes = Math.round(ms / 60_000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const rest = minutes % 60;
  return [days && `${days} hari`, hours && `${hours} jam`, rest && `${rest} menit`].filter(Boolean).join(' ');
}
