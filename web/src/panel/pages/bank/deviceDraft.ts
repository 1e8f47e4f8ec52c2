import { readLocal, writeLocal } from '../../../shared/store';
import type { Draft } from './questionDraft';
import type { ImageRef } from './types';

// The question being written is kept on this device while it is unsaved, so that a session that
// ends (logged out in another tab, the 12-hour end) or a crashed tab does not take a teacher's
// typing with it. One slot per question ("baru" for a new one) and per staff member: the teachers'
// room computer is shared.

export interface DeviceDraft {
  staff: string;
  draft: Draft;
  images: ImageRef[];
  at: number;
}

const keyOf = (question: number | null) => `tavi.panel.draf-soal.${question ?? 'baru'}`;

// The kept draft of `question` written by `staff`, if any.
export function readDeviceDraft(question: number | null, staff: string): DeviceDraft | null {
  const kept = readLocal<DeviceDraft>(keyOf(question));
  if (!kept || kept.staff !== staff || typeof kept.draft !== 'object' || kept.draft === null) return null;
  return kept;
}

export function keepDeviceDraft(question: number | null, kept: DeviceDraft): void {
  writeLocal(keyOf(question), kept);
}

export function dropDeviceDraft(question: number | null): void {
  writeLocal(keyOf(question), null);
}
