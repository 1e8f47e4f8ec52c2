// What the proctor's endpoints send, and the small rules the pages read them by.

export const ROOMS_PATH = '/panel/ruang-ujian';
export const LATE_PATH = '/panel/jawaban-terlambat';
export const RECEIPT_PATH = '/panel/cek-resi';

export type { MonitorGroup, MonitorResponse } from '../../../shared/contract/shapes';
export type { MonitorStudent as StudentRow } from '../../../shared/contract/shapes';
import type { AttemptStatus, MonitorGroup, MonitorStudent as StudentRow } from '../../../shared/contract/shapes';

// A student who has not started has no attempt: the monitor sends an empty status.
export type RowStatus = AttemptStatus | '';

export interface RoomSummary {
  room_id: number;
  room_name: string;
  total: number;
  present: number;
  working: number;
  finished: number;
  problem: number;
  absent: number;
  unsynced: number;
  late: number;
}

// One event of the live stream ("event: ringkasan").
export interface LiveSummary {
  at: number;
  all: RoomSummary;
  rooms: RoomSummary[];
  no_assignment: boolean;
}

export interface LateItem {
  // Positive: a late answer; negative: an old device's answer that came late.
  id: number;
  participant_no: string;
  name: string;
  room_id: number;
  exam_id: number;
  room_name: string;
  number: number;
  late_value: string;
  current: string;
  received_at: number;
  ends_at: number;
  after_finish: boolean;
  old_device: boolean;
}

export interface LateResponse {
  late: LateItem[];
  server_now: number;
  no_assignment: boolean;
}

export interface MergeItem {
  id: number;
  number: number;
  old_value: string;
  current: string;
  received_at: number;
}

export interface ReceiptInfo {
  code: string;
  participant_no: string;
  name: string;
  class_name: string;
  exam_title: string;
  status: RowStatus;
  finished_at: number;
  answered: number;
  total: number;
  server_seq: number;
}

export interface FinishSkip {
  participant_no: string;
  reason: string;
}

export const SKIP_REASONS: Record<string, string> = {
  sudah_selesai: 'sudah selesai',
  belum_mulai: 'belum mulai',
  nilai_dikunci: 'nilainya sudah dikunci',
};

export const STATUS_LABELS: Record<RowStatus, string> = {
  '': 'Belum mulai',
  in_progress: 'Mengerjakan',
  finished: 'Selesai',
  timed_out: 'Waktu habis',
};

export const isDone = (row: StudentRow) => row.attempt_status === 'finished' || row.attempt_status === 'timed_out';

// The filters over the student list; each keeps the rows its test holds for. They are also the
// room's counters (one tappable row), counted from the rows themselves so that a count moves as
// soon as the list does, with the same tests the server's summary uses.
export type FilterKey =
  | 'semua'
  | 'hadir'
  | 'mengerjakan'
  | 'bermasalah'
  | 'belum_sinkron'
  | 'selesai'
  | 'belum_mulai'
  | 'offline'
  | 'terkunci';

const working = (row: StudentRow) => row.attempt_status === 'in_progress';

export const FILTERS: { key: FilterKey; label: string; keep: (row: StudentRow) => boolean; warn?: boolean }[] = [
  { key: 'semua', label: 'Semua', keep: () => true },
  { key: 'hadir', label: 'Hadir', keep: (row) => row.online },
  { key: 'mengerjakan', label: 'Mengerjakan', keep: working },
  { key: 'bermasalah', label: 'Bermasalah', keep: (row) => working(row) && (!row.online || row.locked), warn: true },
  { key: 'belum_sinkron', label: 'Belum sinkron', keep: (row) => working(row) && row.online && row.pending > 0, warn: true },
  { key: 'selesai', label: 'Selesai', keep: isDone },
  { key: 'belum_mulai', label: 'Belum mulai', keep: (row) => row.attempt_status === '' },
  { key: 'offline', label: 'Offline', keep: (row) => !row.online },
  { key: 'terkunci', label: 'Terkunci', keep: (row) => row.locked, warn: true },
];

const two = (n: number) => String(n).padStart(2, '0');

// "1:05:09" or "45:09"; never below zero.
export function formatLeft(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

// "07.30" on this device's clock, the Indonesian way of writing a time.
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}.${two(d.getMinutes())}`;
}

// "40 detik", "3 menit", "2 jam".
export function spanText(ms: number): string {
  const s = Math.max(1, Math.floor(ms / 1000));
  if (s < 60) return `${s} detik`;
  if (s < 3600) return `${Math.floor(s / 60)} menit`;
  return `${Math.floor(s / 3600)} jam`;
}

// "baru saja", "40 detik lalu", "3 menit lalu".
export function agoText(ms: number): string {
  return ms < 5000 ? 'baru saja' : `${spanText(ms)} lalu`;
}

// A receipt code as the server keeps it: "abcd efgh" and "ABCD-EFGH" are the same code. The
// server reads it the same way; doing it here keeps spaces out of the address.
export function normalReceipt(typed: string): string {
  const kept = typed.replace(/[\s-]+/gu, '').toUpperCase();
  return kept.length === 8 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

// The students of the groups, each once (a student listed under two sessions counts under the
// first, as the summary counts them).
export function uniqueRows(groups: MonitorGroup[]): StudentRow[] {
  const seen = new Set<string>();
  const out: StudentRow[] = [];
  for (const g of groups) {
    for (const row of g.students) {
      if (seen.has(row.participant_no)) continue;
      seen.add(row.participant_no);
      out.push(row);
    }
  }
  return out;
}
