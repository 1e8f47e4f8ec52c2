// Essay grading as the teacher endpoints send it.

// One essay question of an exam with how far its grading has come (GET /api/panel/guru/essays).
export interface EssayQuestion {
  exam_id: number;
  exam_title: string;
  question_id: number;
  number: number;
  body: string;
  // How the body is written: "plain" or "rich" (marks, formulas).
  format: 'plain' | 'rich';
  rubric: string;
  points: number;
  // Answers needing or having a teacher's score, and those scored.
  answered: number;
  graded: number;
}

// One student's answer (GET /api/panel/guru/essays/{exam}/{question}).
export interface EssayAnswer {
  attempt_id: number;
  participant_no: string;
  name: string;
  class_name: string;
  text: string;
  earned: number | null;
  note: string;
  graded_by: string;
  // The attempt's percentage score as it stands.
  score: number;
  // Names the text that was read; sent back with the score.
  answer_version: string;
}

// The attempt's grade after a score (PUT /api/panel/guru/essays/{attempt}/{question}).
export interface Grade {
  earned: number;
  max_points: number;
  score: number;
  correct_count: number;
  pending_essays: number;
}

export const ESSAYS_PATH = '/panel/koreksi';
export const GRADING_PATH = '/panel/koreksi/nilai';

export function gradingHref(examId: number, questionId: number): string {
  return `${GRADING_PATH}?ujian=${examId}&soal=${questionId}`;
}

// A score as typed: a decimal comma or point ("2,5", "2.5"). null when the field is empty; NaN when
// it is not a number.
export function parseScore(typed: string): number | null {
  const t = typed.trim().replace(',', '.');
  if (t === '') return null;
  return /^-?(\d*\.?\d+|\d+\.)$/.test(t) ? Number(t) : NaN;
}

// A stored score back in the field, written with the decimal comma.
export function scoreInput(earned: number | null): string {
  return earned === null ? '' : String(earned).replace('.', ',');
}
