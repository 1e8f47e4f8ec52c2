export interface Student {
  participant_no: string;
  name: string;
  class_name: string;
}

export interface StudentSession {
  token: string;
  student: Student;
}

export type Mode = 'lan' | 'online' | 'hibrida';

export interface LoginResponse extends StudentSession {
  mode?: string;
}

export type AttemptStatus = 'in_progress' | 'finished' | 'timed_out';

export interface ExamInfo {
  exam_id: number;
  title: string;
  subject: string;
  duration_minutes: number;
  question_count: number;
  session_name: string;
  starts_at: number;
  ends_at: number;
  room_name: string;
  room_open: boolean;
  instant: boolean;
  lock_after_ms: number;
}

export interface Attempt {
  id: number;
  exam_id: number;
  exam_title: string;
  status: AttemptStatus;
  started_at: number;
  ends_at: number;
  receipt_code?: string;
  locked?: boolean;
  lock_after_ms: number;
}

export interface ExamChoice {
  exam_id: number;
  title: string;
  subject: string;
  duration_minutes: number;
  status: 'belum' | 'mengerjakan' | 'selesai';
}

export interface ExamResponse {
  exam: ExamInfo;
  attempt: Attempt | null;
  server_now: number;
  choices?: ExamChoice[];
}

export interface PaperImage {
  hash: string;
  width: number;
  height: number;
}

export type QuestionType = 'single_choice' | 'multiple_choice' | 'true_false' | 'short_answer' | 'essay';

export interface PaperQuestion {
  id: number;
  number: number;
  type: QuestionType;
  body: string;
  format: 'plain' | 'rich';
  image: PaperImage | null;
  options: { id: number; body: string }[];
  images?: PaperImage[];
}

export interface Paper {
  attempt_id: number;
  exam_title: string;
  questions: PaperQuestion[];
}

export interface ManifestImage extends PaperImage {
  size: number;
}

// An answer as the device keeps it: an option id, a sorted list of option ids, or a text; null when
// cleared.
export type AnswerValue = number | number[] | string | null;

export interface AnswerRow {
  attemptId: number;
  questionId: number;
  value: AnswerValue;
  flagged: boolean;
  clientSeq: number;
  savedAt: number;
  // null until the server has acknowledged this exact clientSeq; 0 when it filed the item for the
  // proctor instead of making it official.
  serverSeq: number | null;
}

export interface Ack {
  question_id: number;
  client_seq: number;
  server_seq: number;
}

export interface SavedAnswer {
  question_id: number;
  value: AnswerValue;
  flagged: boolean;
  client_seq: number;
  server_seq: number;
}

export interface Saved {
  answers: SavedAnswer[];
  last_client_seq: number;
}

export interface AttemptState {
  ends_at: number;
  status: AttemptStatus;
  locked: boolean;
  lock_after_ms: number;
  // Questions with changes from the student's previous device waiting for the proctor; absent
  // when none.
  old_device_waiting?: number;
}

export interface Receipt {
  code: string;
  finished_at: number;
  answered: number;
  total: number;
}

// What the device keeps under "attempt:" + participant number to reopen the exam without the
// server.
export interface KeptAttempt {
  attempt: Attempt;
  exam: ExamInfo | null;
}
