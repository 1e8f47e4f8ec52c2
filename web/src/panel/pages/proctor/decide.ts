// Deciding on waiting answers (late ones, an old device's ones) is a race between proctors: the
// server decides each answer once and says so when someone else was first. These helpers turn the
// answer into what the page tells the user, and keep the list as the server has it: the page
// reloads it after every decision, whatever came back.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, messageOf } from '../../../shared/api';
import { singleFlight } from './live';

export interface Outcome {
  kind: 'success' | 'warning' | 'error';
  text: string;
}

// Someone else decided first: not a failure of the user.
const STALE_CODES = new Set(['tidak_ada_jawaban_terlambat', 'tidak_ada_jawaban_lama']);

export function isStale(err: unknown): boolean {
  return err instanceof ApiError && STALE_CODES.has(err.code);
}

// What one decision request came to. `asked` answers were named, `decided` were decided by us.
export function outcomeOf(verb: string, asked: number, decided: number): Outcome {
  if (decided >= asked) return { kind: 'success', text: `${decided} jawaban ${verb}.` };
  return {
    kind: 'warning',
    text: `${decided} dari ${asked} jawaban ${verb}; sisanya sudah diputuskan orang lain. Daftar dimuat ulang.`,
  };
}

export function failureOf(err: unknown): Outcome {
  if (isStale(err)) return { kind: 'warning', text: `${messageOf(err)} Daftar dimuat ulang.` };
  return { kind: 'error', text: messageOf(err) };
}

// A list that follows the server: `reload()` always ends with a load that started after the call
// (a load already running is followed by one more), and with `refreshMs` the list is looked at
// again a full period after its last load while the page is visible, so a list the user just
// reloaded or decided on does not change under their finger a moment later.
export function useServerList<T>(fetch: () => Promise<T>, refreshMs = 0) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(fetch);
  latest.current = fetch;

  const reload = useRef(
    singleFlight(async () => {
      if (timer.current) clearTimeout(timer.current);
      setBusy(true);
      try {
        const value = await latest.current();
        if (alive.current) {
          setData(value);
          setError(null);
        }
      } catch (err) {
        if (alive.current) setError(messageOf(err));
      } finally {
        if (alive.current) setBusy(false);
        schedule.current();
      }
    }),
  ).current;

  const schedule = useRef(() => {});
  schedule.current = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (!alive.current || refreshMs <= 0) return;
    timer.current = setTimeout(() => (document.visibilityState === 'visible' ? void reload() : schedule.current()), refreshMs);
  };

  useEffect(() => {
    alive.current = true;
    void reload();
    return () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  return { data, error, busy, reload };
}
