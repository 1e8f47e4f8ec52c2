// Scheduled exams and their sessions as the admin endpoints send them.

import type { PackageSummary } from '../bank/types';
import type { ClassSummary } from '../Students';

export type ExamStatus = 'berlangsung' | 'terjadwal' | 'selesai';

export const STATUS_LABELS: Record<ExamStatus, string> = {
  berlangsung: 'Berlangsung',
  terjadwal: 'Terjadwal',
  selesai: 'Selesai',
};

export interface SessionRoomBrief {
  room: string;
  proctor: string;
}

export interface SessionBrief {
  name: string;
  starts_at: number;
  ends_at: number;
  closed: boolean;
  rooms: SessionRoomBrief[];
}

// The fields an exam is saved with.
export interface ExamInput {
  title: string;
  subject: string;
  duration_minutes: number;
  package_id: number;
  group_id: number;
  shuffle_questions: boolean;
  shuffle_options: boolean;
  simulation: boolean;
  classes: string[];
  students: string[];
  excluded: string[];
  lock_off: boolean;
  lock_after_seconds: number;
  starts_at?: number;
  ends_at?: number;
  rooms?: SessionRoomInput[];
}

// One row of the administrator's exam list.
export interface ExamSummary extends ExamInput {
  id: number;
  group_name: string;
  package_name: string;
  questions: number;
  attempts: number;
  status: ExamStatus;
  grades_locked_at: number;
  instant: boolean;
  makeup_of: number;
  no_proctor_sessions: number;
  day_order: number;
  day: string;
  sessions: SessionBrief[];
  starts_at: number;
  ends_at: number;
}

export interface Group {
  id: number;
  name: string;
  archived: boolean;
  exams: number;
}

export interface PickOption {
  id?: number;
  name: string;
  username?: string;
}

// GET /api/panel/admin/exams.
export interface ExamList {
  exams: ExamSummary[];
  groups: Group[];
  packages: PackageSummary[];
  classes: ClassSummary[];
  rooms: PickOption[];
  proctors: PickOption[];
  server_now: number;
}

export interface SessionRoomInput {
  room_id: number;
  proctor: string;
}

export interface SessionRoom extends SessionRoomInput {
  room_name: string;
}

export interface Session {
  id: number;
  name: string;
  starts_at: number;
  ends_at: number;
  rooms: SessionRoom[];
  attempts: number;
}

// GET /api/panel/admin/exams/{id}/sessions.
export interface SessionList {
  sessions: Session[];
  rooms: PickOption[];
  proctors: PickOption[];
}

export interface SharedStudent {
  participant_no: string;
  name: string;
  class_name: string;
}

// The "conflict" record of a schedule conflict answer.
export interface Conflict {
  other_exam_id: number;
  other_title: string;
  students: SharedStudent[];
  total: number;
  exclude_other: boolean;
  exclude_here: boolean;
}

// A row of GET /api/panel/admin/students.
export interface StudentRow {
  participant_no: string;
  name: string;
  class_name: string;
  // The room the student sits in ("" when none).
  room: string;
  active: boolean;
  simulation: boolean;
}

export const EXAMS_PATH = '/panel/ujian';
export const EXAM_EDITOR_PATH = '/panel/ujian/ubah';
export const SESSIONS_PATH = '/panel/ujian/sesi';

// Where an exam's pages are; the group filter the list was showing goes along, so that an exam of
// an archived group is found again.
export function examHref(path: string, id: number | null, group = ''): string {
  const q = new URLSearchParams();
  if (id) q.set('id', String(id));
  if (group) q.set('grup', group);
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

// Participant numbers as an administrator pastes them: from a spreadsheet column, separated by
// blanks, commas or semicolons.
export function parseNumbers(text: string): string[] {
  const seen = new Set<string>();
  for (const n of text.split(/[\s,;]+/)) if (n !== '') seen.add(n);
  return [...seen];
}

export interface Participation {
  classes: string[];
  students: string[];
  excluded: string[];
  simulation: boolean;
}

// The active students who take part: classes (or everybody when no class and no student is named)
// of the exam's kind minus the exclusions, plus the students listed by number. The server applies
// the same rule; the editor needs it to tell which busy students concern this exam.
export function participantsOf(p: Participation, students: StudentRow[]): StudentRow[] {
  const listed = new Set(p.students);
  const excluded = new Set(p.excluded);
  const classes = new Set(p.classes);
  const everybody = classes.size === 0 && listed.size === 0;
  return students.filter((s) => {
    if (!s.active) return false;
    if (listed.has(s.participant_no) && (!s.simulation || p.simulation)) return true;
    return s.simulation === p.simulation && (everybody || classes.has(s.class_name)) && !excluded.has(s.participant_no);
  });
}

// The participants who can start in none of the sessions. A session with no rooms admits every
// student; one with rooms admits only the students seated in one of them, so a student with no
// room, or seated elsewhere, never sees the exam on the morning. `sessions` gives each session's
// room names.
export function seatedOutside(participants: StudentRow[], sessions: string[][]): StudentRow[] {
  if (sessions.length === 0 || sessions.some((rooms) => rooms.length === 0)) return [];
  const rooms = new Set(sessions.flat());
  return participants.filter((s) => !s.room || !rooms.has(s.room));
}

// The chosen rooms with `ids` added, in the room list's order, each keeping its proctor.
export function withRooms(all: PickOption[], chosen: SessionRoomInput[], ids: number[]): SessionRoomInput[] {
  return all
    .filter((r) => chosen.some((c) => c.room_id === r.id) || ids.includes(r.id!))
    .map((r) => ({ room_id: r.id!, proctor: chosen.find((c) => c.room_id === r.id)?.proctor ?? '' }));
}
