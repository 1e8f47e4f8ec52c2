import { ApiError, requestJSON, type RequestOptions } from '../shared/api';
import { clearSession, sessionStore } from './session';

// Requests of a logged-in student. A 401 ends the session on this device and shows the server's
// message on the login screen.
export async function studentApi<T>(path: string, opts: Omit<RequestOptions, 'token'> = {}): Promise<T> {
  try {
    return await requestJSON<T>(path, { ...opts, token: sessionStore.get()?.token });
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) clearSession(err.message);
    throw err;
  }
}
