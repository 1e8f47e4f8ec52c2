// What must outlive the page being torn down at any moment. A write to the device database is
// asynchronous: one begun while the page is being hidden or left (a reload, another address typed
// in) is often cut off with the page. The key-value storage writes at once, so the text being typed
// and the moment the exam page was left are kept there first, and folded into the device database
// once a page lives to do it.
//
//   tavi.siswa.draf.<attempt>.<question>   {"text", "at"}: text typed and not yet stored, with the
//                                          device time of its last keystroke
//   tavi.siswa.keluar.<attempt>            device time at which the exam page was left
import { readLocal, writeLocal } from '../../shared/store';

export interface KeptText {
  questionId: number;
  text: string;
  at: number;
}

const draftPrefix = (attemptId: number) => `tavi.siswa.draf.${attemptId}.`;
const awayName = (attemptId: number) => `tavi.siswa.keluar.${attemptId}`;

export function keepTyped(attemptId: number, questionId: number, text: string, at: number): void {
  writeLocal(draftPrefix(attemptId) + questionId, { text, at });
}

export function dropTyped(attemptId: number, questionId: number): void {
  writeLocal(draftPrefix(attemptId) + questionId, null);
}

function localKeys(): string[] {
  try {
    return Object.keys(localStorage);
  } catch {
    return [];
  }
}

export function keptTyped(attemptId: number): KeptText[] {
  const prefix = draftPrefix(attemptId);
  const out: KeptText[] = [];
  for (const key of localKeys()) {
    if (!key.startsWith(prefix)) continue;
    const questionId = Number(key.slice(prefix.length));
    const entry = readLocal<{ text?: unknown; at?: unknown }>(key);
    if (Number.isInteger(questionId) && entry && typeof entry.text === 'string' && typeof entry.at === 'number') {
      out.push({ questionId, text: entry.text, at: entry.at });
    } else {
      writeLocal(key, null);
    }
  }
  return out;
}

export function keepAway(attemptId: number, at: number): void {
  writeLocal(awayName(attemptId), at);
}

export function keptAway(attemptId: number): number | undefined {
  const at = readLocal<unknown>(awayName(attemptId));
  return typeof at === 'number' ? at : undefined;
}

// Removes the kept time only if it is still `at`: the page may have been left again meanwhile.
export function dropAway(attemptId: number, at: number): void {
  if (keptAway(attemptId) === at) writeLocal(awayName(attemptId), null);
}

// The attempt is over on this device: nothing of it is kept any longer.
export function dropKept(attemptId: number): void {
  const prefix = draftPrefix(attemptId);
  for (const key of localKeys()) if (key.startsWith(prefix)) writeLocal(key, null);
  writeLocal(awayName(attemptId), null);
}
