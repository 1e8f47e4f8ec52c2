// Results, attempt details and the grade ledger as the admin endpoints send them.

import type { TextFormat } from '../../../shared/markup/parse';
import type { ImageSize } from '../../../shared/markup/render';

export type { Cell, ExamResults, ExamResultsResponse, QuestionType, ResultQuestion, ResultRow } from '../../../shared/contract/shapes';
import type { AttemptStatus, Cell, QuestionType } from '../../../shared/contract/shapes';

export interface DetailItem {
  number: number;
  bank_number: number;
  type: QuestionType;
  format: TextFormat;
  image: ImageSize | null;
  body: string;
  answer: string;
  key: string;
  points: number;
  earned: number | null;
  correct: boolean | null;
  note: string;
}

// GET /api/panel/admin/ledger/attempts/{id}.
export interface AttemptDetail {
  participant_no: string;
  name: string;
  class_name: string;
  exam_title: string;
  summary: Cell;
  items: DetailItem[];
}

export interface LedgerExam {
  id: number;
  title: string;
  subject: string;
  max_points: number;
  grades_locked_at: number;
}

export interface LedgerRow {
  participant_no: string;
  name: string;
  class_name: string;
  cells: Record<string, Cell>;
}

// GET /api/panel/admin/ledger?class=..&group=..
export interface Ledger {
  class_name: string;
  exams: LedgerExam[];
  rows: LedgerRow[];
}

// A student's evidence: every answer the server received, and what became of it.
export interface Submission {
  received_at: number;
  answer: string;
  flagged: boolean;
  client_seq: number;
  server_seq: number;
  session_version: number;
  official: boolean;
  status: string;
}

export interface EvidenceQuestion {
  number: number;
  bank_number: number;
  type: QuestionType;
  body: string;
  official: string;
  entries: Submission[];
}

export interface EvidenceAttempt {
  id: number;
  exam_title: string;
  status: AttemptStatus;
  started_at: number;
  ends_at: number;
  finished_at: number | null;
  receipt_code: string;
  receipt_answered: number | null;
  receipt_server_seq: number | null;
  questions: EvidenceQuestion[];
}

export interface EvidenceActivity {
  id: number;
  actor: string;
  action: string;
  target: string;
  detail: string;
  created_at: number;
}

export interface Evidence {
  participant_no: string;
  name: string;
  class_name: string;
  room_name: string;
  attempts: EvidenceAttempt[];
  activity: EvidenceActivity[];
}

export const RESULTS_PATH = '/panel/ujian/hasil';
export const EVIDENCE_PATH = '/panel/bukti-siswa';
export const LEDGER_PATH = '/panel/leger';
export const DETAIL_PATH = '/panel/leger/pengerjaan';

export function resultsHref(examId: number, group = ''): string {
  const q = new URLSearchParams({ id: String(examId) });
  if (group) q.set('grup', group);
  return `${RESULTS_PATH}?${q}`;
}

// A teacher reads, without changing anything, the results of the exams built from her own
// packages: the same pages under paths of her own.
export const TEACHER_EXAMS_PATH = '/panel/hasil-ujian';
export const TEACHER_RESULTS_PATH = '/panel/hasil-ujian/ujian';
export const TEACHER_DETAIL_PATH = '/panel/hasil-ujian/pengerjaan';

export interface TeacherExam {
  id: number;
  title: string;
  subject: string;
  package_name: string;
  starts_at: number;
  attempts: number;
}

export function detailHref(attemptId: number, teacher = false): string {
  return `${teacher ? TEACHER_DETAIL_PATH : DETAIL_PATH}?id=${attemptId}`;
}

export function evidenceHref(participantNo: string): string {
  return participantNo ? `${EVIDENCE_PATH}?no=${encodeURIComponent(participantNo)}` : EVIDENCE_PATH;
}

export function ledgerHref(className: string, group: string): string {
  const q = new URLSearchParams();
  if (className) q.set('kelas', className);
  if (group) q.set('grup', group);
  const s = q.toString();
  return s ? `${LEDGER_PATH}?${s}` : LEDGER_PATH;
}

// Scores as the school writes them: a decimal comma, at most two decimals.
export function formatScore(n: number): string {
  return n.toLocaleString('id-ID', { maximumFractionDigits: 2 });
}
