// Display preferences of this device ("tavi.siswa.tampilan"): the text size of the exam.
import { createStore } from '../shared/store';
import { readLocal, writeLocal } from '../shared/store';

export type TextSize = 'kecil' | 'normal' | 'besar' | 'sangat-besar';

export const TEXT_SIZES: { id: TextSize; label: string; scale: number }[] = [
  { id: 'kecil', label: 'Kecil', scale: 0.9 },
  { id: 'normal', label: 'Normal', scale: 1 },
  { id: 'besar', label: 'Besar', scale: 1.15 },
  { id: 'sangat-besar', label: 'Sangat besar', scale: 1.3 },
];

const KEY = 'tavi.siswa.tampilan';

interface Prefs {
  ukuran: TextSize;
}

function read(): Prefs {
  const stored = readLocal<Partial<Prefs>>(KEY);
  const size = TEXT_SIZES.find((s) => s.id === stored?.ukuran)?.id ?? 'normal';
  return { ukuran: size };
}

export const prefsStore = createStore<Prefs>(read());

export function setTextSize(size: TextSize): void {
  const next = { ...prefsStore.get(), ukuran: size };
  writeLocal(KEY, next);
  prefsStore.set(next);
}

export function scaleOf(size: TextSize): number {
  return TEXT_SIZES.find((s) => s.id === size)?.scale ?? 1;
}
