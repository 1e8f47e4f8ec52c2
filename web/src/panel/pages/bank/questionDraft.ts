import { LIMITS } from '../../../shared/contract/api';
import type { EditOption, EditQuestion, ImageRef, QuestionInput, QuestionType, TextFormat } from './types';

// The editor's working copy of a question, and its conversions: from the stored question, to the
// request body, and from one type to another.

export interface Draft {
  type: QuestionType;
  format: TextFormat;
  body: string;
  subject: string;
  class_name: string;
  category: string;
  options: EditOption[];
  answers: string[];
  ignore_case: boolean;
  ignore_spaces: boolean;
  rubric: string;
  max_score: string;
  image: ImageRef | null;
}

export const CHOICE: QuestionType[] = ['single_choice', 'multiple_choice', 'true_false'];
export const MAX_OPTIONS = LIMITS.questionOptions;
export const MAX_ANSWERS = LIMITS.questionAnswers;

const blankOptions = (n: number): EditOption[] => Array.from({ length: n }, () => ({ id: 0, body: '', correct: false }));

export function newDraft(query: URLSearchParams): Draft {
  return {
    type: 'single_choice',
    format: 'rich',
    body: '',
    subject: query.get('mapel') ?? '',
    class_name: query.get('kelas') ?? '',
    category: query.get('kategori') ?? '',
    options: blankOptions(4),
    answers: [''],
    ignore_case: true,
    ignore_spaces: true,
    rubric: '',
    max_score: '10',
    image: null,
  };
}

export function draftOf(q: EditQuestion): Draft {
  return {
    type: q.type,
    format: q.format,
    body: q.body,
    subject: q.subject,
    class_name: q.class_name,
    category: q.category,
    options: q.type === 'true_false' && q.options.length === 0 ? trueFalse() : q.options,
    answers: q.answers.length ? q.answers : [''],
    ignore_case: q.ignore_case,
    ignore_spaces: q.ignore_spaces,
    rubric: q.rubric,
    max_score: String(q.max_score),
    image: q.image,
  };
}

const trueFalse = (): EditOption[] => [
  { id: 0, body: 'Benar', correct: false },
  { id: 0, body: 'Salah', correct: false },
];

export function inputOf(d: Draft): QuestionInput {
  const choice = CHOICE.includes(d.type);
  return {
    type: d.type,
    body: d.body,
    subject: d.subject,
    class_name: d.class_name,
    category: d.category,
    format: d.format,
    options: choice ? d.options : [],
    image_hash: d.image?.hash ?? '',
    answers: d.type === 'short_answer' ? d.answers : [],
    ignore_case: d.ignore_case,
    ignore_spaces: d.ignore_spaces,
    rubric: d.type === 'essay' ? d.rubric : '',
    max_score: d.type === 'essay' ? Number(d.max_score.replace(',', '.')) || 0 : 1,
  };
}

// Another type keeps what still fits: the option texts between the choice types, one key for
// single choice, the fixed pair for true/false.
export function withType(d: Draft, type: QuestionType): Draft {
  let options = d.options;
  if (type === 'true_false') options = trueFalse();
  else if (CHOICE.includes(type)) {
    if (d.type === 'true_false' || options.length < 2) options = blankOptions(4);
    if (type === 'single_choice') {
      const first = options.findIndex((o) => o.correct);
      options = options.map((o, k) => ({ ...o, correct: k === first }));
    }
  }
  return { ...d, type, options };
}
