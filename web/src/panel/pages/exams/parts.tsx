import { useEffect, useMemo, useState } from 'preact/hooks';
import { Alert, Button, useAction } from '../../../shared/ui';
import { DetailedApiError, panelApi } from '../../api';
import type { ServerSettings } from '../../types';
import { fromInput, lengthText, toInput, zoneOf, type Zone } from './time';
import { examHref, SESSIONS_PATH, type Conflict, type PickOption, type SessionRoomInput, type StudentRow } from './types';

// The school's zone, asked once per page load: every exam page shows times in it.
let zoneAnswer: Promise<Zone> | null = null;
export function loadZone(): Promise<Zone> {
  zoneAnswer ??= panelApi<{ settings: ServerSettings }>('/api/panel/admin/settings')
    .then((res) => zoneOf(res.settings.zone))
    .catch((err) => {
      zoneAnswer = null;
      throw err;
    });
  return zoneAnswer;
}

// The conflict record of a refused save, if the refusal was a schedule conflict.
export function conflictOf(err: unknown): { message: string; conflict: Conflict } | null {
  if (!(err instanceof DetailedApiError)) return null;
  const c = err.detail.conflict as Conflict | undefined;
  if (!c || typeof c !== 'object') return null;
  return { message: err.message, conflict: { ...c, students: c.students ?? [] } };
}

// Start and end of a session, typed in the school's zone. Moving the start keeps the session's
// length, which is what a rescheduled session almost always wants.
export function TimeRange({
  id,
  zone,
  start,
  end,
  onChange,
}: {
  id: string;
  zone: Zone;
  start: string;
  end: string;
  onChange: (start: string, end: string) => void;
}) {
  const from = fromInput(start, zone);
  const to = fromInput(end, zone);
  const moveStart = (value: string) => {
    const next = fromInput(value, zone);
    if (next && from && to > from) onChange(value, toInput(next + (to - from), zone));
    else onChange(value, end);
  };
  return (
    <div class="time-range">
      <div class="field">
        <label for={id + '-start'}>Mulai ({zone.name})</label>
        <input id={id + '-start'} type="datetime-local" value={start} onInput={(e) => moveStart((e.currentTarget as HTMLInputElement).value)} />
      </div>
      <div class="field">
        <label for={id + '-end'}>Selesai ({zone.name})</label>
        <input id={id + '-end'} type="datetime-local" value={end} onInput={(e) => onChange(start, (e.currentTarget as HTMLInputElement).value)} />
      </div>
      <p class="hint time-length" aria-live="polite">
        {from && to > from ? `Lama sesi ${lengthText(to - from)}.` : from && to ? 'Jam selesai harus setelah jam mulai.' : ''}
      </p>
    </div>
  );
}

// The rooms of a session, each with the proctor on duty there. No room ticked means every room:
// students of any room may start in that session.
export function RoomPicker({
  id,
  rooms,
  proctors,
  value,
  onChange,
}: {
  id: string;
  rooms: PickOption[];
  proctors: PickOption[];
  value: SessionRoomInput[];
  onChange: (rooms: SessionRoomInput[]) => void;
}) {
  const chosen = new Map(value.map((r) => [r.room_id, r.proctor]));
  // Kept in the room list's order, whatever order they were ticked in.
  const set = (roomId: number, on: boolean, proctor = chosen.get(roomId) ?? '') => {
    const next = new Map(chosen);
    if (on) next.set(roomId, proctor);
    else next.delete(roomId);
    onChange(rooms.filter((r) => next.has(r.id!)).map((r) => ({ room_id: r.id!, proctor: next.get(r.id!)! })));
  };
  const unknownProctor = (username: string) => username !== '' && !proctors.some((p) => p.username === username);
  return (
    <fieldset class="choices room-picker">
      <legend>Ruang dan pengawas</legend>
      {rooms.length === 0 ? (
        <p class="hint">Belum ada ruang. Sesi ini berlaku untuk semua siswa; ruang bisa dibuat di halaman Ruang.</p>
      ) : (
        <>
          <ul class="room-rows">
            {rooms.map((room) => {
              const on = chosen.has(room.id!);
              const proctor = chosen.get(room.id!) ?? '';
              return (
                <li key={room.id} class={on ? 'is-on' : ''} data-room={room.name}>
                  <label class="room-check">
                    <input type="checkbox" checked={on} onChange={(e) => set(room.id!, (e.currentTarget as HTMLInputElement).checked)} />
                    <span>{room.name}</span>
                  </label>
                  {on && (
                    <select
                      id={`${id}-proctor-${room.id}`}
                      aria-label={`Pengawas ${room.name}`}
                      value={proctor}
                      onChange={(e) => set(room.id!, true, (e.currentTarget as HTMLSelectElement).value)}
                    >
                      <option value="">Belum ada pengawas</option>
                      {unknownProctor(proctor) && <option value={proctor}>{proctor} (bukan proktor aktif)</option>}
                      {proctors.map((p) => (
                        <option key={p.username} value={p.username}>
                          {p.name || p.username}
                        </option>
                      ))}
                    </select>
                  )}
                </li>
              );
            })}
          </ul>
          <p class="hint">
            {value.length === 0
              ? 'Tidak ada ruang dicentang: siswa dari ruang mana pun boleh masuk di sesi ini.'
              : `${value.length} ruang; ${value.filter((r) => r.proctor === '').length || 'semua'}${
                  value.some((r) => r.proctor === '') ? ' belum punya pengawas' : ' sudah punya pengawas'
                }.`}
            {proctors.length === 0 && ' Belum ada akun proktor aktif; buat di halaman Akun staf.'}
          </p>
        </>
      )}
    </fieldset>
  );
}

const BUSY_DELAY_MS = 500;

// Which students already sit another exam in any of the windows (participant number → titles),
// asked again a moment after the administrator stops changing the times.
export function useBusy(examId: number, windows: [number, number][]): Record<string, string[]> {
  const key = windows
    .filter(([s, e]) => s > 0 && s < e)
    .map(([s, e]) => `${s}-${e}`)
    .join(',');
  const [busy, setBusy] = useState<Record<string, string[]>>({});
  useEffect(() => {
    if (key === '') {
      setBusy({});
      return;
    }
    let cancelled = false;
    const timer = setTimeout(async () => {
      try {
        const answers = await Promise.all(
          key.split(',').map((w) => {
            const [s, e] = w.split('-');
            return panelApi<{ busy: Record<string, string[]> }>(
              `/api/panel/admin/exams/busy?exam=${examId}&starts_at=${s}&ends_at=${e}`,
            );
          }),
        );
        const merged: Record<string, string[]> = {};
        for (const a of answers) {
          for (const [no, titles] of Object.entries(a.busy ?? {})) {
            merged[no] = [...new Set([...(merged[no] ?? []), ...titles])];
          }
        }
        if (!cancelled) setBusy(merged);
      } catch {
        // Only a warning: the save itself checks the schedule.
      }
    }, BUSY_DELAY_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [examId, key]);
  return busy;
}

const NAMES_SHOWN = 6;

// The participants who already have another exam at that time, per other exam.
export function BusyWarning({ busy, participants }: { busy: Record<string, string[]>; participants: StudentRow[] }) {
  const byExam = useMemo(() => {
    const m = new Map<string, StudentRow[]>();
    for (const s of participants) {
      for (const title of busy[s.participant_no] ?? []) {
        if (!m.has(title)) m.set(title, []);
        m.get(title)!.push(s);
      }
    }
    return [...m.entries()];
  }, [busy, participants]);
  const count = participants.filter((s) => busy[s.participant_no]).length;
  if (count === 0) return null;
  return (
    <div class="alert alert-warning busy-warning" role="status" aria-live="polite">
      <strong>{count} peserta sudah punya ujian lain pada jam itu.</strong>
      <ul>
        {byExam.map(([title, students]) => (
          <li key={title}>
            <strong>{title}</strong>: {students.length} siswa ({students.slice(0, NAMES_SHOWN).map((s) => s.name).join(', ')}
            {students.length > NAMES_SHOWN ? `, +${students.length - NAMES_SHOWN} lagi` : ''})
          </li>
        ))}
      </ul>
      <p class="hint">Jika ruangnya sama, jadwal ini akan ditolak saat disimpan. Ubah jamnya, atau keluarkan siswanya.</p>
    </div>
  );
}

// Participants whose room no session of the exam uses: they cannot start it. Named with their
// rooms, with one click that adds those rooms (to the session being edited) where that can help.
export function SeatWarning({
  outside,
  total,
  rooms,
  onAdd,
}: {
  outside: StudentRow[];
  total: number;
  rooms: PickOption[];
  onAdd?: (roomIds: number[]) => void;
}) {
  if (outside.length === 0) return null;
  const seatedElsewhere = [...new Set(outside.map((s) => s.room).filter((r) => r !== ''))];
  const addable = rooms.filter((r) => r.id && seatedElsewhere.includes(r.name));
  const roomless = outside.filter((s) => !s.room).length;
  return (
    <div class="alert alert-warning seat-warning" role="status" aria-live="polite">
      <strong>
        {outside.length} dari {total} peserta tidak bisa mulai: ruang mereka tidak dipakai sesi ujian ini, jadi ujian tidak muncul
        di HP mereka.
      </strong>
      <p>
        {outside
          .slice(0, NAMES_SHOWN)
          .map((s) => `${s.name} (${s.class_name}, ${s.room || 'belum punya ruang'})`)
          .join(', ')}
        {outside.length > NAMES_SHOWN ? `, +${outside.length - NAMES_SHOWN} lagi` : ''}.
      </p>
      {roomless > 0 && <p class="hint">{roomless} siswa belum punya ruang: atur ruangnya di halaman Siswa.</p>}
      {onAdd && addable.length > 0 && (
        <Button variant="secondary" onClick={() => onAdd(addable.map((r) => r.id!))}>
          Tambahkan {addable.map((r) => r.name).join(', ')} ke sesi ini
        </Button>
      )}
    </div>
  );
}

// The server's refusal reads "Jadwal bentrok dengan X — Sesi 1 (15/12 05.30–15/12 08.30): ... Ubah
// jam, ruang, atau pesertanya.". Under a heading that already names X, and next to advice that
// fits the case, the panel shows the middle part, with a session within one day written once.
export function conflictText(message: string, otherTitle: string): string {
  let text = message;
  const head = `Jadwal bentrok dengan ${otherTitle} — `;
  if (text.startsWith(head)) text = text.slice(head.length);
  text = text.replace(/ Ubah jam, ruang, atau pesertanya\.$/, '');
  return text.replace(/(\d{2}\/\d{2}) (\d{2}\.\d{2})–\1 (\d{2}\.\d{2})/, '$1 $2–$3');
}

// A refused schedule: the other exam, the students the two share and, where excluding them would
// settle it, the one-click way to do so.
export function ConflictPanel({
  message,
  conflict,
  hereLabel,
  onExcludeHere,
  onExcludeOther,
  onClose,
}: {
  message: string;
  conflict: Conflict;
  hereLabel: string;
  onExcludeHere: () => Promise<void>;
  onExcludeOther: () => Promise<void>;
  onClose: () => void;
}) {
  const { busy, error, run } = useAction();
  const { students, total } = conflict;
  const n = students.length;
  return (
    <section class="conflict card" role="alert" aria-labelledby="conflict-title">
      <h2 id="conflict-title">Jadwal bentrok dengan {conflict.other_title}</h2>
      <p>{conflictText(message, conflict.other_title)}</p>
      {total > 0 && (
        <>
          <h3>
            {total} siswa ikut kedua ujian{total > n ? ` (ditampilkan ${n} pertama)` : ''}
          </h3>
          <ul class="shared-students" aria-label="Siswa yang ikut kedua ujian">
            {students.map((s) => (
              <li key={s.participant_no} data-participant={s.participant_no}>
                <span class="shared-name">{s.name}</span>
                <span class="muted">
                  {s.class_name} · <code>{s.participant_no}</code>
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
      {conflict.exclude_here || conflict.exclude_other ? (
        <p class="hint">Mengeluarkan siswa ini dari salah satu ujian menyelesaikan bentrok; mereka bisa ikut ujian susulan nanti.</p>
      ) : (
        <p class="hint">
          {total > n
            ? 'Terlalu banyak siswa yang sama untuk dikeluarkan. Ubah jam sesinya, atau pilih peserta lain.'
            : total > 0
              ? 'Mengeluarkan siswa tidak menyelesaikan bentrok ini: kedua ujian memakai kelas yang sama, siswanya ditulis satu per satu, atau ada yang sudah mulai mengerjakan. Ubah jam sesinya: siswa yang sama hanya bisa mulai di ruangnya sendiri, jadi memindah ruang tidak membantu.'
              : 'Ubah jam atau ruang sesinya, atau pesertanya.'}
        </p>
      )}
      {error && <Alert kind="error">{error}</Alert>}
      <div class="btn-row">
        {conflict.exclude_here && (
          <Button onClick={() => run(onExcludeHere)} busy={busy}>
            {hereLabel}
          </Button>
        )}
        {conflict.exclude_other && (
          <Button variant="secondary" onClick={() => run(onExcludeOther)} busy={busy}>
            Keluarkan dari {conflict.other_title}, lalu simpan
          </Button>
        )}
        <a class="btn btn-ghost" href={examHref(SESSIONS_PATH, conflict.other_exam_id)} target="_blank" rel="noopener">
          Lihat jadwal {conflict.other_title}
        </a>
        <Button variant="ghost" onClick={onClose} disabled={busy}>
          Tutup
        </Button>
      </div>
    </section>
  );
}

// Excludes the students of a conflict from an exam that is already saved.
export function excludeFrom(examId: number, conflict: Conflict): Promise<unknown> {
  return panelApi(`/api/panel/admin/exams/${examId}/exclude`, {
    body: { numbers: conflict.students.map((s) => s.participant_no) },
  });
}
