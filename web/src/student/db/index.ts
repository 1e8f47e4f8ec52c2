// The student app's database on the device, "tavi-siswa". The exam keeps its paper and every
// answer here so that nothing is lost when the network or the tab goes away. Transactions ask for
// strict durability: an answer counts as stored only once it is on disk.
//
//   answers (v1)  key [attemptId, questionId], index attemptId
//   meta    (v1)  key "key": session copy, clock offset, per-attempt numbers and marks
//   papers  (v2)  key attemptId: the last paper received
//   images  (v3)  key hash: the exam's images as blobs, where the origin has no Cache Storage
//
// When the browser will not open the database at all (some private modes), the same operations
// run on memory: the exam still works while the page stays open, and the student is warned.
import { ackedRows, cleanValue, keptTextApplies, mergeOfficial } from '../exam/logic';
import type { Ack, AnswerRow, AnswerValue, Paper, Saved } from '../types';

const NAME = 'tavi-siswa';
const VERSION = 3;

export interface MetaEntry<T = unknown> {
  key: string;
  value: T;
}

export const seqKey = (attemptId: number) => 'seq:' + attemptId;
export const receiptKey = (attemptId: number) => 'receipt:' + attemptId;
export const attemptKey = (participantNo: string) => 'attempt:' + participantNo;
export const awayKey = (attemptId: number) => 'away:' + attemptId;
export const lockKey = (attemptId: number) => 'lock:' + attemptId;
export const violationsKey = (attemptId: number) => 'violations:' + attemptId;
// Set once a read of the official answers has succeeded for the attempt on this device: until
// then its answers are kept but not sent (their numbers may collide with the server's).
export const officialKey = (attemptId: number) => 'official:' + attemptId;
export const CLOCK_OFFSET_KEY = 'clockOffset';

let opening: Promise<IDBDatabase> | null = null;

function upgrade(db: IDBDatabase, oldVersion: number): void {
  if (oldVersion < 1) {
    const answers = db.createObjectStore('answers', { keyPath: ['attemptId', 'questionId'] });
    answers.createIndex('attemptId', 'attemptId');
    db.createObjectStore('meta', { keyPath: 'key' });
  }
  if (oldVersion < 2) {
    db.createObjectStore('papers', { keyPath: 'attemptId' });
  }
  if (oldVersion < 3) {
    db.createObjectStore('images', { keyPath: 'hash' });
  }
}

export function openDb(): Promise<IDBDatabase> {
  if (opening) return opening;
  opening = new Promise<IDBDatabase>((resolve, reject) => {
    if (typeof indexedDB === 'undefined') {
      reject(new Error('IndexedDB tidak tersedia'));
      return;
    }
    const req = indexedDB.open(NAME, VERSION);
    req.onupgradeneeded = (event) => upgrade(req.result, event.oldVersion);
    req.onsuccess = () => {
      const db = req.result;
      // Another tab with a newer build wants to upgrade: step aside and reopen next time.
      db.onversionchange = () => {
        db.close();
        opening = null;
      };
      resolve(db);
    };
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error('database perangkat sedang dipakai versi lain'));
  });
  opening.catch(() => {
    opening = null;
  });
  return opening;
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaksi dibatalkan'));
  });
}

// ---- Memory, when the browser database cannot be used ----

let memoryOnly = false;
const memMeta = new Map<string, unknown>();
const memAnswers = new Map<string, AnswerRow>();
const memPapers = new Map<number, Paper>();
const memImages = new Map<string, Blob>();
const memKey = (attemptId: number, questionId: number) => attemptId + '/' + questionId;
const memRows = (attemptId: number) => [...memAnswers.values()].filter((r) => r.attemptId === attemptId);

// The storage check found the database unusable: everything from now on lives in memory.
export function useMemoryOnly(): void {
  memoryOnly = true;
}

export function isMemoryOnly(): boolean {
  return memoryOnly;
}

async function db(): Promise<IDBDatabase | null> {
  if (memoryOnly) return null;
  return openDb();
}

// ---- meta ----

export async function metaGet<T>(key: string): Promise<T | undefined> {
  const d = await db();
  if (!d) return memMeta.get(key) as T | undefined;
  const tx = d.transaction('meta', 'readonly');
  const req = tx.objectStore('meta').get(key);
  await done(tx);
  return (req.result as MetaEntry<T> | undefined)?.value;
}

export async function metaPut(key: string, value: unknown): Promise<void> {
  const d = await db();
  if (!d) {
    memMeta.set(key, value);
    return;
  }
  const tx = d.transaction('meta', 'readwrite', { durability: 'strict' });
  tx.objectStore('meta').put({ key, value } satisfies MetaEntry);
  await done(tx);
}

export async function metaDelete(key: string): Promise<void> {
  const d = await db();
  if (!d) {
    memMeta.delete(key);
    return;
  }
  const tx = d.transaction('meta', 'readwrite', { durability: 'strict' });
  tx.objectStore('meta').delete(key);
  await done(tx);
}

// ---- answers ----

function attemptRows(store: IDBObjectStore, attemptId: number, then: (rows: AnswerRow[]) => void): void {
  const req = store.index('attemptId').getAll(IDBKeyRange.only(attemptId));
  req.onsuccess = () => then(req.result as AnswerRow[]);
}

export async function answerRows(attemptId: number): Promise<AnswerRow[]> {
  const d = await db();
  if (!d) return memRows(attemptId);
  const tx = d.transaction('answers', 'readonly');
  let rows: AnswerRow[] = [];
  attemptRows(tx.objectStore('answers'), attemptId, (r) => (rows = r));
  await done(tx);
  return rows;
}

export async function pendingRows(attemptId: number): Promise<AnswerRow[]> {
  return (await answerRows(attemptId)).filter((r) => r.serverSeq === null);
}

// Numbers and stores one answer in one local transaction: two quick changes never share a number.
export async function storeAnswer(
  attemptId: number,
  questionId: number,
  value: AnswerValue,
  flagged: boolean,
  now: number,
): Promise<AnswerRow> {
  const d = await db();
  if (!d) {
    const seq = ((memMeta.get(seqKey(attemptId)) as number | undefined) ?? 0) + 1;
    memMeta.set(seqKey(attemptId), seq);
    const row: AnswerRow = { attemptId, questionId, value, flagged, clientSeq: seq, savedAt: now, serverSeq: null };
    memAnswers.set(memKey(attemptId, questionId), row);
    return row;
  }
  const tx = d.transaction(['answers', 'meta'], 'readwrite', { durability: 'strict' });
  const meta = tx.objectStore('meta');
  let row: AnswerRow | null = null;
  const req = meta.get(seqKey(attemptId));
  req.onsuccess = () => {
    const seq = (((req.result as MetaEntry<number> | undefined)?.value ?? 0) | 0) + 1;
    meta.put({ key: seqKey(attemptId), value: seq } satisfies MetaEntry);
    row = { attemptId, questionId, value, flagged, clientSeq: seq, savedAt: now, serverSeq: null };
    tx.objectStore('answers').put(row);
  };
  await done(tx);
  return row!;
}

// Stores text kept from a page that went before storing it, numbered like any other change and
// with the question's mark, unless the row it was typed over has changed since (keptTextApplies);
// read and written in one local transaction. Returns the new row, or null when nothing was stored.
export async function storeKeptText(
  attemptId: number,
  questionId: number,
  text: string,
  typedAt: number,
  now: number,
): Promise<AnswerRow | null> {
  const d = await db();
  if (!d) {
    const old = memAnswers.get(memKey(attemptId, questionId));
    if (!keptTextApplies(old, text, typedAt)) return null;
    return storeAnswer(attemptId, questionId, cleanValue(text), old?.flagged ?? false, now);
  }
  const tx = d.transaction(['answers', 'meta'], 'readwrite', { durability: 'strict' });
  const answers = tx.objectStore('answers');
  const meta = tx.objectStore('meta');
  let row: AnswerRow | null = null;
  const oldReq = answers.get([attemptId, questionId]);
  const seqReq = meta.get(seqKey(attemptId));
  seqReq.onsuccess = () => {
    const old = oldReq.result as AnswerRow | undefined;
    if (!keptTextApplies(old, text, typedAt)) return;
    const seq = (((seqReq.result as MetaEntry<number> | undefined)?.value ?? 0) | 0) + 1;
    meta.put({ key: seqKey(attemptId), value: seq } satisfies MetaEntry);
    row = { attemptId, questionId, value: cleanValue(text), flagged: old?.flagged ?? false, clientSeq: seq, savedAt: now, serverSeq: null };
    answers.put(row);
  };
  await done(tx);
  return row;
}

// Marks the rows that still carry an acknowledged number as sent.
export async function applyAcks(attemptId: number, acks: Ack[]): Promise<void> {
  const d = await db();
  if (!d) {
    for (const row of ackedRows(memRows(attemptId), acks)) memAnswers.set(memKey(attemptId, row.questionId), row);
    return;
  }
  const tx = d.transaction('answers', 'readwrite', { durability: 'strict' });
  const store = tx.objectStore('answers');
  attemptRows(store, attemptId, (rows) => {
    for (const row of ackedRows(rows, acks)) store.put(row);
  });
  await done(tx);
}

// Takes the server's official answers in, in one local transaction with the attempt's number and
// the mark that this device has read them once. Returns the attempt's rows afterwards.
export async function takeOfficial(attemptId: number, saved: Saved, now: number): Promise<AnswerRow[]> {
  const d = await db();
  if (!d) {
    const first = memMeta.get(officialKey(attemptId)) !== true;
    const seq = (memMeta.get(seqKey(attemptId)) as number | undefined) ?? 0;
    const m = mergeOfficial(attemptId, memRows(attemptId), seq, saved, first, now);
    for (const q of m.remove) memAnswers.delete(memKey(attemptId, q));
    for (const row of m.put) memAnswers.set(memKey(attemptId, row.questionId), row);
    memMeta.set(seqKey(attemptId), m.seq);
    memMeta.set(officialKey(attemptId), true);
    return memRows(attemptId);
  }
  const tx = d.transaction(['answers', 'meta'], 'readwrite', { durability: 'strict' });
  const answers = tx.objectStore('answers');
  const meta = tx.objectStore('meta');
  let result: AnswerRow[] = [];
  const seqReq = meta.get(seqKey(attemptId));
  const flagReq = meta.get(officialKey(attemptId));
  attemptRows(answers, attemptId, (rows) => {
    const seq = ((seqReq.result as MetaEntry<number> | undefined)?.value ?? 0) | 0;
    const first = (flagReq.result as MetaEntry<boolean> | undefined)?.value !== true;
    const m = mergeOfficial(attemptId, rows, seq, saved, first, now);
    const byQuestion = new Map(rows.map((r) => [r.questionId, r]));
    for (const q of m.remove) {
      answers.delete([attemptId, q]);
      byQuestion.delete(q);
    }
    for (const row of m.put) {
      answers.put(row);
      byQuestion.set(row.questionId, row);
    }
    meta.put({ key: seqKey(attemptId), value: m.seq } satisfies MetaEntry);
    meta.put({ key: officialKey(attemptId), value: true } satisfies MetaEntry);
    result = [...byQuestion.values()];
  });
  await done(tx);
  return result;
}

// ---- papers ----

export async function paperGet(attemptId: number): Promise<Paper | undefined> {
  const d = await db();
  if (!d) return memPapers.get(attemptId);
  const tx = d.transaction('papers', 'readonly');
  const req = tx.objectStore('papers').get(attemptId);
  await done(tx);
  return (req.result as { paper: Paper } | undefined)?.paper;
}

export async function paperPut(attemptId: number, paper: Paper): Promise<void> {
  const d = await db();
  if (!d) {
    memPapers.set(attemptId, paper);
    return;
  }
  const tx = d.transaction('papers', 'readwrite', { durability: 'strict' });
  tx.objectStore('papers').put({ attemptId, paper });
  await done(tx);
}

export async function paperDelete(attemptId: number): Promise<void> {
  const d = await db();
  if (!d) {
    memPapers.delete(attemptId);
    return;
  }
  const tx = d.transaction('papers', 'readwrite', { durability: 'strict' });
  tx.objectStore('papers').delete(attemptId);
  await done(tx);
}

// Whether any attempt on this device still holds answers the server has not acknowledged.
export async function anyPending(): Promise<boolean> {
  const d = await db();
  if (!d) return [...memAnswers.values()].some((r) => r.serverSeq === null);
  const tx = d.transaction('answers', 'readonly');
  const req = tx.objectStore('answers').getAll();
  await done(tx);
  return (req.result as AnswerRow[]).some((r) => r.serverSeq === null);
}

// ---- images (origins without Cache Storage) ----

export async function imageGet(hash: string): Promise<Blob | undefined> {
  const d = await db();
  if (!d) return memImages.get(hash);
  const tx = d.transaction('images', 'readonly');
  const req = tx.objectStore('images').get(hash);
  await done(tx);
  return (req.result as { blob: Blob } | undefined)?.blob;
}

export async function imageKeys(): Promise<string[]> {
  const d = await db();
  if (!d) return [...memImages.keys()];
  const tx = d.transaction('images', 'readonly');
  const req = tx.objectStore('images').getAllKeys();
  await done(tx);
  return req.result as string[];
}

export async function imagePut(hash: string, blob: Blob): Promise<void> {
  const d = await db();
  if (!d) {
    memImages.set(hash, blob);
    return;
  }
  const tx = d.transaction('images', 'readwrite');
  tx.objectStore('images').put({ hash, blob });
  await done(tx);
}

export async function imagesClear(): Promise<void> {
  const d = await db();
  if (!d) {
    memImages.clear();
    return;
  }
  const tx = d.transaction('images', 'readwrite');
  tx.objectStore('images').clear();
  await done(tx);
}
