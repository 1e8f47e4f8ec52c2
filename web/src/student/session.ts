import { createStore, readLocal, writeLocal } from '../shared/store';
import { metaDelete, metaGet, metaPut } from './db';
import type { Mode, StudentSession } from './types';

// The login session lives in localStorage (read synchronously at start) and is mirrored into the
// device database, which outlives a cleared localStorage on some phones.
const SESSION_KEY = 'tavi.siswa.session';
const MODE_KEY = 'tavi.siswa.mode';
const META_SESSION = 'session';

const MODES: Mode[] = ['lan', 'online', 'hibrida'];

function isSession(value: unknown): value is StudentSession {
  const s = value as StudentSession | null;
  return !!s && typeof s.token === 'string' && s.token !== '' && !!s.student && typeof s.student.participant_no === 'string';
}

const stored = readLocal<unknown>(SESSION_KEY);
export const sessionStore = createStore<StudentSession | null>(isSession(stored) ? stored : null);

function readMode(): Mode {
  const mode = readLocal<string>(MODE_KEY);
  return MODES.includes(mode as Mode) ? (mode as Mode) : 'lan';
}
export const modeStore = createStore<Mode>(readMode());

// Why the student is back at the login screen (the server's message), shown there once.
export const loginNotice = createStore<string | null>(null);

export function setMode(mode: string | undefined): void {
  const next = MODES.includes(mode as Mode) ? (mode as Mode) : 'lan';
  writeLocal(MODE_KEY, next);
  modeStore.set(next);
}

export function saveSession(session: StudentSession): void {
  writeLocal(SESSION_KEY, session);
  sessionStore.set(session);
  metaPut(META_SESSION, session).catch(() => {
    // Without the device database the session still lives in localStorage.
  });
}

export function clearSession(notice: string | null = null): void {
  writeLocal(SESSION_KEY, null);
  sessionStore.set(null);
  loginNotice.set(notice);
  metaDelete(META_SESSION).catch(() => {});
}

// At start: a session kept only in the device database (localStorage was cleared) is taken back.
export async function recoverSession(): Promise<void> {
  if (sessionStore.get()) return;
  try {
    const session = await metaGet<unknown>(META_SESSION);
    if (isSession(session) && !sessionStore.get()) {
      writeLocal(SESSION_KEY, session);
      sessionStore.set(session);
    }
  } catch {
    // No device database: nothing to recover.
  }
}
