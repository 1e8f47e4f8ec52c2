// JSON over HTTP for both apps. Every failure becomes an ApiError with the server's own code and
// Indonesian message ({"error":{"code","message"}}), or the fixed texts below when there is none.

import { CODES } from './contract/api';

export const OFFLINE_CODE = 'offline';
export const OFFLINE_MESSAGE = 'Tidak bisa menghubungi server. Periksa koneksi WiFi.';
export const SERVER_ERROR_CODE = CODES.serverError;
export const SERVER_ERROR_MESSAGE = 'Server sedang bermasalah. Coba lagi sebentar.';

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  // A busy server (503) says when to come back; milliseconds, or undefined when it did not.
  readonly retryAfterMs?: number;

  constructor(status: number, code: string, message: string, retryAfterMs?: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.retryAfterMs = retryAfterMs;
  }
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  // Bytes sent as they are (an image upload), instead of a JSON body.
  raw?: Blob;
  token?: string | null;
  // Abandon the request after this many milliseconds; counts as a network failure.
  timeoutMs?: number;
}

async function send(path: string, opts: RequestOptions, accept: string): Promise<Response> {
  const headers: Record<string, string> = { Accept: accept };
  const json = opts.raw === undefined && opts.body !== undefined;
  if (json) headers['Content-Type'] = 'application/json';
  if (opts.token) headers['Authorization'] = 'Bearer ' + opts.token;

  const controller = opts.timeoutMs ? new AbortController() : undefined;
  const timer = controller ? setTimeout(() => controller.abort(), opts.timeoutMs) : undefined;
  try {
    return await fetch(path, {
      method: opts.method ?? (opts.body === undefined && opts.raw === undefined ? 'GET' : 'POST'),
      headers,
      body: opts.raw ?? (json ? JSON.stringify(opts.body) : undefined),
      signal: controller?.signal,
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(0, OFFLINE_CODE, OFFLINE_MESSAGE);
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

// "Retry-After" in seconds (the server's form); an HTTP date is read too.
function retryAfter(res: Response): number | undefined {
  const value = res.headers.get('Retry-After');
  if (!value) return undefined;
  const seconds = Number(value);
  if (Number.isFinite(seconds) && seconds >= 0) return seconds * 1000;
  const at = Date.parse(value);
  return Number.isNaN(at) ? undefined : Math.max(0, at - Date.now());
}

async function errorFrom(res: Response): Promise<ApiError> {
  const wait = res.status === 503 ? retryAfter(res) : undefined;
  try {
    const body = (await res.json()) as { error?: { code?: unknown; message?: unknown } };
    const code = body?.error?.code;
    const message = body?.error?.message;
    if (typeof code === 'string' && typeof message === 'string' && message !== '') {
      return new ApiError(res.status, code, message, wait);
    }
  } catch {
    // Not our JSON (a proxy page, a plain-text 405): fall through to the generic text.
  }
  return new ApiError(res.status, SERVER_ERROR_CODE, SERVER_ERROR_MESSAGE, wait);
}

export async function requestJSON<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const res = await send(path, opts, 'application/json');
  if (!res.ok) throw await errorFrom(res);
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError(res.status, SERVER_ERROR_CODE, SERVER_ERROR_MESSAGE);
  }
}

export async function requestBlob(path: string, opts: RequestOptions = {}): Promise<Blob> {
  const res = await send(path, opts, '*/*');
  if (!res.ok) throw await errorFrom(res);
  return res.blob();
}

// A download with the file name the server gave it ("attachment; filename=\"...\""); `fallback`
// when it gave none.
export async function requestFile(path: string, fallback: string, opts: RequestOptions = {}): Promise<{ blob: Blob; name: string }> {
  const res = await send(path, opts, '*/*');
  if (!res.ok) throw await errorFrom(res);
  const named = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') ?? '');
  return { blob: await res.blob(), name: named ? named[1] : fallback };
}

// A failure found in the browser whose message is meant for the user (a picture that cannot be
// opened), as opposed to a fault of the program, which shows the general text.
export class UserError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'UserError';
  }
}

// The message to show for anything a request or its handling threw.
export function messageOf(err: unknown): string {
  if (err instanceof ApiError || err instanceof UserError) return err.message;
  return SERVER_ERROR_MESSAGE;
}
