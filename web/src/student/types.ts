// The server's answers as the student app reads them come from the shared contract (their
// schemas are checked against a running server by the tests); the device's own records follow.
export type {
  Ack,
  AnswerValue,
  Attempt,
  AttemptState,
  AttemptStatus,
  ExamChoice,
  ExamInfo,
  ExamResponse,
  LoginResponse,
  ManifestImage,
  Paper,
  PaperImage,
  PaperQuestion,
  QuestionType,
  Receipt,
  Saved,
  SavedAnswer,
  Student,
} from '../shared/contract/shapes';
import type { Attempt, AnswerValue, ExamInfo, Student } from '../shared/contract/shapes';

export interface StudentSession {
  token: string;
  student: Student;
}

export type Mode = 'lan' | 'online' | 'hibrida';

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

// What the device keeps under "attempt:" + participant number to reopen the exam without the
// server.
export interface KeptAttempt {
  attempt: Attempt;
  exam: ExamInfo | null;
}
