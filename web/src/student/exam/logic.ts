// The rules of the answer protocol that need no browser: what a batch holds, how an
// acknowledgement is applied, how the server's official answers are taken in, and the small
// calculations of the exam screen. The device database and the exam controller call these inside
// their transactions and loops; the unit tests call them directly.
import { LIMITS } from '../../shared/contract/api';
import type { Ack, AnswerRow, AnswerValue, Paper, PaperQuestion, Saved } from '../types';

// The server refuses a whole batch when one value is over its limit, and finishing waits for every
// numbered item: a text the server must refuse would block the attempt for good. The limits are
// the server's own (its tests compare them with the shared contract).
export const MAX_VALUE_BYTES = LIMITS.answerValueBytes;
export const MAX_BATCH_ITEMS = LIMITS.answerBatchItems;
// A batch must get through within the 8-second limit on a slow school network.
export const MAX_BATCH_BYTES = 256 * 1024;

const encoder = new TextEncoder();

export function utf8Bytes(text: string): number {
  return encoder.encode(text).length;
}

// Bytes of the value as it travels: its JSON text.
export function valueBytes(value: AnswerValue): number {
  return utf8Bytes(JSON.stringify(value));
}

// A typed text cut, by whole characters, so that its JSON value stays within the limit; with the
// bytes that are left.
export function fitText(text: string): { text: string; left: number } {
  let bytes = valueBytes(text);
  if (bytes <= MAX_VALUE_BYTES) return { text, left: MAX_VALUE_BYTES - bytes };
  const chars = Array.from(text);
  let lo = 0;
  let hi = chars.length;
  // The longest prefix that fits.
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (valueBytes(chars.slice(0, mid).join('')) <= MAX_VALUE_BYTES) lo = mid;
    else hi = mid - 1;
  }
  const cut = chars.slice(0, lo).join('');
  bytes = valueBytes(cut);
  return { text: cut, left: MAX_VALUE_BYTES - bytes };
}

// Whole minutes a proctor added when the deadline moved from `before` to `after`. A deadline moved
// by whole minutes was extended from where it stood; otherwise an attempt whose time had run out
// was reopened from the moment of the addition, and what the student gains counts from `now`.
export function addedMinutes(before: number, after: number, now: number): number {
  const moved = after - before;
  if (moved <= 0) return 0;
  if (moved % 60_000 === 0) return moved / 60_000;
  return Math.max(0, Math.round((after - Math.max(before, now)) / 60_000));
}

// The stored form of an answer: nothing chosen, an empty text or an empty list is null; chosen
// options of a multiple-choice question are sorted ascending.
export function cleanValue(value: AnswerValue | undefined): AnswerValue {
  if (value === undefined || value === null) return null;
  if (Array.isArray(value)) return value.length === 0 ? null : [...new Set(value)].sort((a, b) => a - b);
  if (typeof value === 'string') return value === '' ? null : value;
  return value;
}

export function isAnswered(row: Pick<AnswerRow, 'value'> | undefined): boolean {
  return !!row && cleanValue(row.value) !== null;
}

// Whether text kept from a page that went before storing it becomes a new change of the answer.
// It was typed over the row it found: a row stored at or after its last keystroke (the text itself,
// when the page went just after storing it, or a change from another tab) is newer and stays, and a
// text equal to what is stored changes nothing.
export function keptTextApplies(row: Pick<AnswerRow, 'value' | 'savedAt'> | undefined, text: string, typedAt: number): boolean {
  const value = cleanValue(text);
  if (!row) return value !== null;
  return row.savedAt < typedAt && cleanValue(row.value) !== value;
}

export interface BatchItem {
  question_id: number;
  value: AnswerValue;
  flagged: boolean;
  client_seq: number;
}

export function itemOf(row: AnswerRow): BatchItem {
  return { question_id: row.questionId, value: row.value, flagged: row.flagged, client_seq: row.clientSeq };
}

// The next request's items: pending rows in their numbering order, at most 200 and about 256 KiB
// (always at least one, which the value limit keeps far below that).
export function takeBatch(pending: AnswerRow[]): BatchItem[] {
  const rows = [...pending].sort((a, b) => a.clientSeq - b.clientSeq);
  const out: BatchItem[] = [];
  let bytes = 16;
  for (const row of rows) {
    if (out.length >= MAX_BATCH_ITEMS) break;
    const item = itemOf(row);
    const size = utf8Bytes(JSON.stringify(item)) + 1;
    if (out.length > 0 && bytes + size > MAX_BATCH_BYTES) break;
    out.push(item);
    bytes += size;
  }
  return out;
}

// The rows an acknowledgement settles: only a row that still carries the acknowledged number. A
// newer change of the same question made while the request travelled stays pending.
export function ackedRows(rows: Iterable<AnswerRow>, acks: Ack[]): AnswerRow[] {
  const byQuestion = new Map<number, AnswerRow>();
  for (const row of rows) byQuestion.set(row.questionId, row);
  const out: AnswerRow[] = [];
  for (const ack of acks) {
    const row = byQuestion.get(ack.question_id);
    if (!row || row.clientSeq !== ack.client_seq || row.serverSeq === ack.server_seq) continue;
    const next = { ...row, serverSeq: ack.server_seq };
    byQuestion.set(row.questionId, next);
    out.push(next);
  }
  return out;
}

export interface OfficialMerge {
  put: AnswerRow[];
  remove: number[];
  seq: number;
}

// Takes the server's official answers into the device's rows (one local transaction in the caller).
//
// The number is raised to the highest the server has logged. On the first success for this attempt
// on this device (`firstOnDevice`), every row still pending is numbered again above it: a new
// device (after a proctor's reset) starts from 1, and items under numbers the server already holds
// would be acknowledged as duplicates or logged below the official ones, never made official.
//
// An official answer replaces the local row when there is none or when its number is at least the
// local one. A row the server filed for the proctor (server number 0) yields to the official
// answer, and goes when there is none: the screen shows what counts.
export function mergeOfficial(
  attemptId: number,
  rows: AnswerRow[],
  seq: number,
  saved: Saved,
  firstOnDevice: boolean,
  now: number,
): OfficialMerge {
  let next = Math.max(seq, saved.last_client_seq);
  const byQuestion = new Map<number, AnswerRow>();
  const put = new Map<number, AnswerRow>();
  for (const row of rows) byQuestion.set(row.questionId, row);

  if (firstOnDevice) {
    const pending = rows.filter((r) => r.serverSeq === null).sort((a, b) => a.clientSeq - b.clientSeq);
    for (const row of pending) {
      const renumbered = { ...row, clientSeq: ++next };
      byQuestion.set(row.questionId, renumbered);
      put.set(row.questionId, renumbered);
    }
  }

  const official = new Set<number>();
  for (const o of saved.answers) {
    official.add(o.question_id);
    const local = byQuestion.get(o.question_id);
    if (local && local.serverSeq !== 0 && o.client_seq < local.clientSeq) continue;
    if (local && local.serverSeq === o.server_seq && local.clientSeq === o.client_seq) continue;
    put.set(o.question_id, {
      attemptId,
      questionId: o.question_id,
      value: cleanValue(o.value),
      flagged: !!o.flagged,
      clientSeq: o.client_seq,
      savedAt: now,
      serverSeq: o.server_seq,
    });
  }
  const remove: number[] = [];
  for (const row of byQuestion.values()) {
    if (row.serverSeq === 0 && !official.has(row.questionId)) remove.push(row.questionId);
  }
  return { put: [...put.values()], remove, seq: next };
}

// Retry delay after the n-th failure in a row (n ≥ 1): 2 s doubling up to 30 s, plus up to 1 s.
export function backoffDelay(failures: number, random = Math.random()): number {
  const base = Math.min(2000 * 2 ** Math.max(0, failures - 1), 30_000);
  return base + Math.floor(random * 1000);
}

// "1:05:09" or "05:09"; never below zero.
export function formatRemaining(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export interface Tally {
  answered: number;
  flagged: number;
  empty: number;
}

export function tally(questions: PaperQuestion[], rows: Map<number, AnswerRow>): Tally {
  let answered = 0;
  let flagged = 0;
  for (const q of questions) {
    const row = rows.get(q.id);
    if (isAnswered(row)) answered++;
    if (row?.flagged) flagged++;
  }
  return { answered, flagged, empty: questions.length - answered };
}

// Where the exam opens: the first question without an answer, else the first.
export function firstUnanswered(paper: Paper, rows: Map<number, AnswerRow>): number {
  const k = paper.questions.findIndex((q) => !isAnswered(rows.get(q.id)));
  return k < 0 ? 0 : k;
}

// Option letters as the paper orders them.
export function letterOf(index: number): string {
  return String.fromCharCode(65 + index);
}
