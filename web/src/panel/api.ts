import { ApiError, requestBlob, requestJSON, type RequestOptions } from '../shared/api';
import { navigate } from './router';
import { noticeStore, signOut, tokenStore } from './session';

// An ended session (401 "perlu_login") sends the user to the login page with the server's message,
// and back to the page they were on after logging in again.
function handle(err: unknown): never {
  if (err instanceof ApiError && err.status === 401 && err.code === 'perlu_login') {
    signOut();
    noticeStore.set({ kind: 'warning', text: err.message });
    const back = location.pathname + location.search;
    const next = back.startsWith('/panel/') && !back.startsWith('/panel/login') ? back : '';
    navigate('/panel/login' + (next ? '?lanjut=' + encodeURIComponent(next) : ''), { replace: true });
  }
  throw err;
}

export function panelApi<T>(path: string, opts: Omit<RequestOptions, 'token'> = {}): Promise<T> {
  return requestJSON<T>(path, { ...opts, token: tokenStore.get() }).catch(handle);
}

export function panelBlob(path: string): Promise<Blob> {
  return requestBlob(path, { token: tokenStore.get() }).catch(handle);
}
