// Requests of the exam path. Each answer's "server_now" corrects the clock; a busy server's 503
// is retried after the delay it names (for the reads and the start that a student waits on); a
// read that has a copy on the device can give way to that copy after 3 seconds.
import { ApiError, OFFLINE_CODE, type RequestOptions } from '../shared/api';
import { CODES } from '../shared/contract/api';
import { studentApi } from './api';
import { noteServerNow } from './clock';

export const isNetworkFailure = (err: unknown) =>
  err instanceof ApiError && (err.code === OFFLINE_CODE || err.status === 0 || err.status >= 500);

export const isMoved = (err: unknown): err is ApiError => err instanceof ApiError && err.code === CODES.sessionMoved;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function call<T>(path: string, opts: Omit<RequestOptions, 'token'> = {}): Promise<T> {
  const sentAt = Date.now();
  const res = await studentApi<T>(path, opts);
  noteServerNow((res as { server_now?: unknown } | null)?.server_now, sentAt, Date.now());
  return res;
}

// A 503 with "Retry-After" is tried again after that delay, as long as `alive` holds.
export async function callBusyRetry<T>(
  path: string,
  opts: Omit<RequestOptions, 'token'> = {},
  alive: () => boolean = () => true,
): Promise<T> {
  for (;;) {
    try {
      return await call<T>(path, opts);
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 503 || err.retryAfterMs === undefined || !alive()) throw err;
      await sleep(Math.max(500, err.retryAfterMs));
    }
  }
}

export const FALLBACK_AFTER_MS = 3000;

// Races a read against its stored copy: the copy wins after 3 seconds (or at once when the request
// fails); the request carries on and `late` receives its answer when it comes.
export async function readWithFallback<T>(
  request: Promise<T>,
  stored: T | undefined,
  late: (value: T) => void,
): Promise<{ value: T; fresh: boolean }> {
  if (stored === undefined) return { value: await request, fresh: true };
  let settled = false;
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      resolve({ value: stored, fresh: false });
    }, FALLBACK_AFTER_MS);
    request.then(
      (value) => {
        clearTimeout(timer);
        if (settled) late(value);
        else {
          settled = true;
          resolve({ value, fresh: true });
        }
      },
      () => {
        clearTimeout(timer);
        if (!settled) {
          settled = true;
          resolve({ value: stored, fresh: false });
        }
      },
    );
  });
}
