import { panelApi } from '../../api';
import { shrinkImage, uploadImage } from '../../upload';
import type { ImageRef, QuestionType, TextFormat } from './types';

// Questions from files: the server reads a file into preview rows (each ready or refused with
// its reasons); the page shows them and saves the ready ones through the bank's batch create.
// Moodle XML brings pictures: each goes through the same shrink-and-measure step as a picture
// chosen in the editor, is uploaded, and its placeholder "(gambar:@N)" in the texts becomes the
// stored hash before the questions are checked.

export type ImportFormat = 'excel' | 'aiken' | 'gift' | 'moodle';

export const FORMAT_LABELS: Record<ImportFormat, string> = {
  excel: 'Excel (template TAVI)',
  aiken: 'Aiken (.txt)',
  gift: 'GIFT (.txt)',
  moodle: 'Moodle XML (.xml)',
};

export interface ImportQuestion {
  type: QuestionType;
  body: string;
  subject: string;
  class_name: string;
  category: string;
  format: TextFormat | '';
  options: { id: number; body: string; correct: boolean }[];
  image_hash: string;
  answers: string[];
  ignore_case: boolean;
  ignore_spaces: boolean;
  rubric: string;
  max_score: number;
}

export interface PreviewRow {
  row: number;
  ok: boolean;
  errors: string[];
  question: ImportQuestion;
  images?: ImageRef[];
}

export interface Preview {
  rows: PreviewRow[];
  read: number;
  failed: number;
}

interface MoodleItem {
  row: number;
  question: ImportQuestion;
  errors: string[];
  images: string[];
}

export interface Target {
  subject: string;
  className: string;
  category: string;
}

// The format by the file itself: a workbook is a zip ("PK"), Moodle XML starts with "<", an
// Aiken file has its ANSWER lines, anything else is read as GIFT. The name decides only when the
// content says nothing.
export async function detectFormat(file: Blob & { name?: string }): Promise<ImportFormat> {
  const head = new Uint8Array(await file.slice(0, 65536).arrayBuffer());
  if (head[0] === 0x50 && head[1] === 0x4b) return 'excel';
  const text = new TextDecoder('utf-8').decode(head).replace(/^\uFEFF/, '');
  if (text.trimStart().startsWith('<')) return 'moodle';
  if (/^\s*ANSWER\s*:/im.test(text)) return 'aiken';
  if (/[{}]/.test(text)) return 'gift';
  const name = (file.name ?? '').toLowerCase();
  if (name.endsWith('.xlsx')) return 'excel';
  if (name.endsWith('.xml')) return 'moodle';
  return 'gift';
}

function targetQuery(t: Target): string {
  const q = new URLSearchParams({ subject: t.subject.trim(), class: t.className.trim(), category: t.category.trim() });
  return q.toString();
}

function dataUriToBlob(uri: string): Blob {
  const comma = uri.indexOf(',');
  const mime = uri.slice(5, uri.indexOf(';'));
  const bin = atob(uri.slice(comma + 1));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: mime });
}

// The texts of a question with its placeholders replaced by stored hashes.
export function withHashes(q: ImportQuestion, hashes: string[]): ImportQuestion {
  const swap = (s: string) => s.replace(/\(gambar:@(\d+)\)/g, (m, n: string) => (hashes[Number(n)] ? `(gambar:${hashes[Number(n)]})` : m));
  return { ...q, body: swap(q.body), options: q.options.map((o) => ({ ...o, body: swap(o.body) })) };
}

async function storePictures(item: MoodleItem): Promise<{ question: ImportQuestion; errors: string[]; images: ImageRef[] }> {
  const images: ImageRef[] = [];
  const hashes: string[] = [];
  const errors = [...item.errors];
  // A question refused anyway keeps its pictures out of the media store.
  if (errors.length === 0) {
    for (const [k, uri] of item.images.entries()) {
      try {
        const ready = await shrinkImage(dataUriToBlob(uri));
        const saved = await uploadImage(ready);
        hashes[k] = saved.hash;
        images.push({ hash: saved.hash, width: saved.width, height: saved.height });
      } catch (err) {
        errors.push(`Gambar ke-${k + 1}: ${err instanceof Error ? err.message : String(err)}`);
      }
    }
  }
  return { question: withHashes(item.question, hashes), errors, images };
}

// Reads the file on the server into preview rows; `progress` hears how far the pictures are.
export async function readImport(
  file: Blob,
  format: ImportFormat,
  target: Target,
  progress: (text: string) => void = () => {},
): Promise<Preview> {
  if (format === 'excel') {
    const res = await panelApi<Preview>('/api/panel/guru/import/excel', { raw: file });
    const category = target.category.trim();
    if (category) for (const r of res.rows) r.question.category = category;
    return res;
  }
  if (format === 'aiken' || format === 'gift') {
    return panelApi<Preview>(`/api/panel/guru/import/${format}?${targetQuery(target)}`, { raw: file });
  }
  const res = await panelApi<{ items: MoodleItem[] }>(`/api/panel/guru/import/moodle?${targetQuery(target)}`, { raw: file });
  const stored: { row: number; question: ImportQuestion; errors: string[]; images: ImageRef[] }[] = [];
  const total = res.items.reduce((n, i) => n + (i.errors.length ? 0 : i.images.length), 0);
  let done = 0;
  for (const item of res.items) {
    if (total > 0 && item.images.length > 0 && item.errors.length === 0) progress(`Menyimpan gambar ${done + 1}–${Math.min(total, done + item.images.length)} dari ${total}…`);
    const s = await storePictures(item);
    if (item.errors.length === 0) done += item.images.length;
    stored.push({ row: item.row, ...s });
  }
  progress('Memeriksa soal…');
  const checked = await panelApi<Preview>('/api/panel/guru/import/check', {
    body: { items: stored.map((s) => ({ row: s.row, question: s.question, errors: s.errors })) },
  });
  const imagesByRow = new Map(stored.map((s) => [s.row, s.images]));
  for (const r of checked.rows) r.images = imagesByRow.get(r.row) ?? [];
  return checked;
}

export async function saveReady(rows: PreviewRow[]): Promise<number> {
  const questions = rows.filter((r) => r.ok).map((r) => r.question);
  const res = await panelApi<{ ids: number[] }>('/api/panel/guru/questions/batch', { body: { questions } });
  return res.ids.length;
}
