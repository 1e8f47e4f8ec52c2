// The question bank's records as the guru endpoints send them.

import type { QuestionType } from '../../../shared/contract/shapes';

export type { QuestionType };
export { QUESTION_TYPES } from '../../../shared/contract/shapes';
export type TextFormat = 'plain' | 'rich';

export const TYPE_LABELS: Record<QuestionType, string> = {
  single_choice: 'Pilihan ganda',
  multiple_choice: 'Pilihan ganda kompleks',
  true_false: 'Benar/Salah',
  short_answer: 'Isian singkat',
  essay: 'Esai',
};

export interface ImageRef {
  hash: string;
  width: number;
  height: number;
}

// One row of GET /api/panel/guru/questions.
export interface BankItem {
  id: number;
  type: QuestionType;
  body: string;
  subject: string;
  class_name: string;
  category: string;
  created_by: string;
  has_image: boolean;
  format: TextFormat;
  options: number;
  used_in: number;
  updated_at: number;
  max_score: number;
}

export interface BankList {
  questions: BankItem[];
  me: string;
  can_edit_all: boolean;
}

export interface EditOption {
  id: number;
  body: string;
  correct: boolean;
}

// GET /api/panel/guru/questions/{id}.
export interface EditQuestion {
  id: number;
  type: QuestionType;
  body: string;
  format: TextFormat;
  subject: string;
  class_name: string;
  category: string;
  image: ImageRef | null;
  images: ImageRef[];
  options: EditOption[];
  answers: string[];
  ignore_case: boolean;
  ignore_spaces: boolean;
  rubric: string;
  max_score: number;
  created_by: string;
  used_in: number;
  answered: boolean;
  can_edit: boolean;
  delete_blocked: string;
  regrade_attempts: number;
  regrade_exams: number;
  regrade_locked: number;
}

// The body of POST and PUT /api/panel/guru/questions.
export interface QuestionInput {
  type: QuestionType;
  body: string;
  subject: string;
  class_name: string;
  category: string;
  format: TextFormat | '';
  options: EditOption[];
  image_hash: string;
  answers: string[];
  ignore_case: boolean;
  ignore_spaces: boolean;
  rubric: string;
  max_score: number;
}

export interface Skipped {
  id: number;
  reason: string;
}

export interface BulkResult {
  done: number;
  skipped: Skipped[];
}

export type FolderLevel = 'subject' | 'class_name' | 'category';

export interface FolderPath {
  level: FolderLevel;
  subject: string;
  class_name: string;
  category: string;
}

export interface PackageSummary {
  id: number;
  name: string;
  subject: string;
  class_name: string;
  created_by: string;
  questions: number;
  total_points: number;
  exams: string[];
  locked: boolean;
  updated_at: number;
}

export interface PackageList {
  packages: PackageSummary[];
  me: string;
  can_edit_all: boolean;
}

export interface PackageItem {
  question_id: number;
  points: number;
  type: QuestionType;
  body: string;
  subject: string;
  class_name: string;
  has_image: boolean;
  format: TextFormat;
}

export interface Package extends PackageSummary {
  items: PackageItem[];
  can_edit: boolean;
}

export interface PackageInput {
  name: string;
  subject: string;
  class_name: string;
  items: { question_id: number; points: number }[];
}

// Where the bank's pages live.
export const BANK_PATH = '/panel/bank-soal';
export const IMPORT_PATH = '/panel/bank-soal/impor';
export const EDITOR_PATH = '/panel/bank-soal/soal';
export const PACKAGES_PATH = '/panel/paket-soal';
export const PACKAGE_EDITOR_PATH = '/panel/paket-soal/ubah';

// The editor for question id, or for a new question pre-filled with a folder's values.
export function editorHref(id: number | null, folder?: { subject?: string; class_name?: string; category?: string }): string {
  if (id) return `${EDITOR_PATH}?id=${id}`;
  const q = new URLSearchParams();
  if (folder?.subject) q.set('mapel', folder.subject);
  if (folder?.class_name) q.set('kelas', folder.class_name);
  if (folder?.category) q.set('kategori', folder.category);
  const s = q.toString();
  return s ? `${EDITOR_PATH}?${s}` : EDITOR_PATH;
}

// Weights may be fractions; show them the Indonesian way (1,5). Kept here, away from the pages,
// so that the exam pages can use it without loading the question renderer.
export function formatPoints(n: number): string {
  return n.toLocaleString('id-ID', { maximumFractionDigits: 2 });
}
