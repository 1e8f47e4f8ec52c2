import { checkStorage, type StorageReport } from './storage-check';

// The storage check runs once at start; the exam waits for it, since it decides whether the
// device database or memory keeps the answers.
export const storageChecked: Promise<StorageReport | null> = checkStorage().catch(() => null);
