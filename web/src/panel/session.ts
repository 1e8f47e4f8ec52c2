import { createStore, readLocal, writeLocal } from '../shared/store';
import type { Staff } from './types';

const TOKEN_KEY = 'tavi.panel.token';

export const tokenStore = createStore<string | null>(readLocal<string>(TOKEN_KEY));
// Filled from GET /api/panel/me (or the login answer); null until then.
export const staffStore = createStore<Staff | null>(null);
// One message for the next page to show: why the user was sent to login, or a greeting.
export const noticeStore = createStore<{ kind: 'info' | 'success' | 'warning'; text: string } | null>(null);

export function signIn(token: string, staff: Staff): void {
  writeLocal(TOKEN_KEY, token);
  tokenStore.set(token);
  staffStore.set(staff);
}

export function signOut(): void {
  writeLocal(TOKEN_KEY, null);
  tokenStore.set(null);
  staffStore.set(null);
}
