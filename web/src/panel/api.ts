import { ApiError, OFFLINE_CODE, OFFLINE_MESSAGE, requestBlob, requestFile, requestJSON, SERVER_ERROR_CODE, SERVER_ERROR_MESSAGE, type RequestOptions } from '../shared/api';
import { CODES } from '../shared/contract/api';
import { navigate } from './router';
import { noticeStore, signOut, tokenStore } from './session';

// An ended session (401 "perlu_login") sends the user to the login page with the server's message,
// and back to the page they were on after logging in again.
function handle(err: unknown): never {
  if (err instanceof ApiError && err.status === 401 && err.code === CODES.loginNeeded) {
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

// An event stream of the panel: the open response, whose body the caller reads as it arrives.
// An error answer throws like panelApi (an ended session leads to the login page).
export async function panelStream(path: string, signal: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'text/event-stream' };
  const token = tokenStore.get();
  if (token) headers['Authorization'] = 'Bearer ' + token;
  let res: Response;
  try {
    res = await fetch(path, { headers, signal, cache: 'no-store' });
  } catch {
    throw new ApiError(0, OFFLINE_CODE, OFFLINE_MESSAGE);
  }
  if (res.ok && res.body) return res;
  let error: { code?: unknown; message?: unknown } | undefined;
  try {
    error = ((await res.json()) as { error?: { code?: unknown; message?: unknown } })?.error;
  } catch {
    // Not our JSON: the general text below.
  }
  const err =
    error && typeof error.code === 'string' && typeof error.message === 'string' && error.message !== ''
      ? new ApiError(res.status, error.code, error.message)
      : new ApiError(res.status, SERVER_ERROR_CODE, SERVER_ERROR_MESSAGE);
  return handle(err);
}

// Downloads a file of the panel (a workbook) and hands it to the browser under the server's name.
// A body makes it a POST (the staff account sheet).
export async function panelDownload(path: string, fallback: string, body?: unknown): Promise<void> {
  const { blob, name } = await requestFile(path, fallback, { token: tokenStore.get(), body }).catch(handle);
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export function panelBlob(path: string): Promise<Blob> {
  return requestBlob(path, { token: tokenStore.get() }).catch(handle);
}

// An error answer that carries more than its code and message: the whole "error" object is kept
// (a schedule conflict names the other exam and the students the two exams share).
export class DetailedApiError extends ApiError {
  readonly detail: Record<string, unknown>;

  constructor(status: number, code: string, message: string, detail: Record<string, unknown>) {
    super(status, code, message);
    this.name = 'DetailedApiError';
    this.detail = detail;
  }
}

// panelApi for the requests whose error answers are read beyond their message.
export async function panelApiDetailed<T>(path: string, opts: { method?: string; body?: unknown } = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (opts.body !== undefined) headers['Content-Type'] = 'application/json';
  const token = tokenStore.get();
  if (token) headers['Authorization'] = 'Bearer ' + token;
  let res: Response;
  try {
    res = await fetch(path, {
      method: opts.method ?? (opts.body === undefined ? 'GET' : 'POST'),
      headers,
      body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(0, OFFLINE_CODE, OFFLINE_MESSAGE);
  }
  let body: unknown = null;
  try {
    body = await res.json();
  } catch {
    // Not our JSON: handled below as the general failure.
  }
  if (res.ok) {
    if (body === null) throw new ApiError(res.status, SERVER_ERROR_CODE, SERVER_ERROR_MESSAGE);
    return body as T;
  }
  const error = (body as { error?: Record<string, unknown> } | null)?.error;
  const err =
    error && typeof error.code === 'string' && typeof error.message === 'string' && error.message !== ''
      ? new DetailedApiError(res.status, error.code, error.message, error)
      : new ApiError(res.status, SERVER_ERROR_CODE, SERVER_ERROR_MESSAGE);
  return handle(err);
}
