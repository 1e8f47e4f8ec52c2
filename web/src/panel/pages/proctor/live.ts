// The live side of the monitor. The server pushes the room summary down one long GET every 3 s
// ("event: ringkasan"); each push also fetches the student rows again, so a row changes within
// seconds of what the student did. The stream is read with fetch (an EventSource cannot send the
// staff token) and kept alive here: a stream that goes quiet (a proxy holding it, a phone that
// slept) is dropped and opened again with back-off, and the page always knows how old its data is.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, messageOf, OFFLINE_MESSAGE } from '../../../shared/api';
import { panelApi, panelStream } from '../../api';
import { apiPath } from '../../../shared/contract/api';
import type { LiveSummary, MonitorResponse } from './types';

const LIVE_PATH = '/api/panel/proktor/live';
const MONITOR_PATH = apiPath('proctorMonitor');

// Three missed pushes: the stream is dead even if the socket still looks open.
export const QUIET_MS = 10_000;
// Rows older than this are shown as out of date.
export const STALE_MS = 10_000;
// Nothing the server sends is this long without an event boundary; more is not a stream of ours.
const MAX_BUFFER = 1 << 20;

// The wait before the n-th retry in a row: 1 s, 2 s, 4 s … at most 30 s, plus up to 1 s of jitter
// so that the proctors of a school do not all come back in the same instant after a restart.
export function retryDelay(failures: number, random = Math.random()): number {
  return Math.min(30_000, 1000 * 2 ** Math.max(0, failures - 1)) + Math.floor(random * 1000);
}

export interface StreamEvent {
  event: string;
  data: string;
}

// The complete events in what arrived so far; `rest` waits for more bytes.
export function takeEvents(buffer: string): { events: StreamEvent[]; rest: string } {
  const text = buffer.replace(/\r\n?/g, '\n');
  const blocks = text.split('\n\n');
  const rest = blocks.pop() ?? '';
  const events: StreamEvent[] = [];
  for (const block of blocks) {
    let event = 'message';
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') event = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length > 0) events.push({ event, data: data.join('\n') });
  }
  return { events, rest };
}

export interface LinkState {
  // connecting: a request is on its way; live: events arrive; waiting: the next try is at
  // `retryAt`; stopped: the server refused (no role, no session) and asking again will not help.
  phase: 'connecting' | 'live' | 'waiting' | 'stopped';
  retryAt: number | null;
  // Why the last connection ended, for the screen; null while all is well.
  error: string | null;
}

// A refusal that asking again will not change; anything else (no network, a busy or restarting
// server, a stream cut by a proxy) is worth another try.
function isFinal(err: unknown): boolean {
  return err instanceof ApiError && err.status >= 400 && err.status < 500 && err.status !== 408 && err.status !== 429;
}

function failureText(err: unknown): string {
  return err instanceof ApiError ? err.message : OFFLINE_MESSAGE;
}

export class LiveStream {
  private controller: AbortController | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private quietTimer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  // Each connection's number: a connection that was replaced ends without reporting.
  private generation = 0;
  private stopped = true;
  private lastEventAt = 0;
  private state: LinkState = { phase: 'connecting', retryAt: null, error: null };

  constructor(
    private readonly onSummary: (summary: LiveSummary) => void,
    private readonly onState: (state: LinkState) => void,
  ) {}

  start(): void {
    this.stopped = false;
    window.addEventListener('online', this.wake);
    document.addEventListener('visibilitychange', this.wake);
    void this.connect();
  }

  stop(): void {
    this.stopped = true;
    this.generation++;
    window.removeEventListener('online', this.wake);
    document.removeEventListener('visibilitychange', this.wake);
    this.clearTimers();
    this.controller?.abort();
    this.controller = null;
  }

  // A fresh connection at once, with the back-off forgotten (the user asked, or the device woke).
  reconnectNow(): void {
    if (this.stopped) return;
    this.failures = 0;
    void this.connect();
  }

  // The network came back or the page became visible again: a stream that has not spoken for a
  // while is not trusted, since a sleeping phone's socket may be long dead without knowing it.
  private readonly wake = () => {
    if (document.visibilityState !== 'visible') return;
    if (this.state.phase !== 'live' || Date.now() - this.lastEventAt > QUIET_MS / 2) this.reconnectNow();
  };

  private setState(next: LinkState): void {
    this.state = next;
    this.onState(next);
  }

  private clearTimers(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    if (this.quietTimer) clearTimeout(this.quietTimer);
    this.retryTimer = null;
    this.quietTimer = null;
  }

  // Restarted by every chunk that arrives; when it fires the connection is given up.
  private armQuiet(controller: AbortController): void {
    if (this.quietTimer) clearTimeout(this.quietTimer);
    this.quietTimer = setTimeout(() => controller.abort(), QUIET_MS);
  }

  private async connect(): Promise<void> {
    const mine = ++this.generation;
    this.clearTimers();
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    this.setState({ phase: 'connecting', retryAt: null, error: this.state.error });
    this.armQuiet(controller);
    try {
      const res = await panelStream(LIVE_PATH, controller.signal);
      await this.read(res, controller, mine);
      // The server ended the stream (a restart, a shutdown): come back like after any failure.
      throw new ApiError(0, 'offline', OFFLINE_MESSAGE);
    } catch (err) {
      if (mine !== this.generation || this.stopped) return;
      controller.abort();
      this.failed(err);
    }
  }

  private async read(res: Response, controller: AbortController, mine: number): Promise<void> {
    const reader = res.body!.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done || mine !== this.generation) return;
      this.armQuiet(controller);
      buffer += decoder.decode(value, { stream: true });
      const { events, rest } = takeEvents(buffer);
      buffer = rest;
      if (buffer.length > MAX_BUFFER) throw new Error('stream buffer overflow');
      for (const e of events) {
        if (e.event !== 'ringkasan') continue;
        // A summary that does not parse is a fault of the server: reconnect as after any failure.
        const summary = JSON.parse(e.data) as LiveSummary;
        this.failures = 0;
        this.lastEventAt = Date.now();
        if (this.state.phase !== 'live' || this.state.error) this.setState({ phase: 'live', retryAt: null, error: null });
        this.onSummary(summary);
      }
    }
  }

  private failed(err: unknown): void {
    this.clearTimers();
    if (isFinal(err)) {
      this.setState({ phase: 'stopped', retryAt: null, error: failureText(err) });
      return;
    }
    this.failures++;
    const wait = retryDelay(this.failures);
    this.setState({ phase: 'waiting', retryAt: Date.now() + wait, error: failureText(err) });
    this.retryTimer = setTimeout(() => void this.connect(), wait);
  }
}

// Runs `work` once at a time; a call while it runs asks for exactly one more run afterwards, so a
// burst of pushes costs at most two requests and the last one always sees the newest state.
export function singleFlight(work: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  const loop = async () => {
    try {
      do {
        again = false;
        await work();
      } while (again);
    } finally {
      running = null;
    }
  };
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = loop();
    return running;
  };
}

// The monitor's data: the summary from the stream, the rows from GET monitor after each push (and
// after every reconnection attempt, so a proxy that never lets the stream through still leaves a
// slowly refreshed page), the age of the rows, and the state of the link.
export function useLiveMonitor() {
  const [summary, setSummary] = useState<LiveSummary | null>(null);
  const [monitor, setMonitor] = useState<MonitorResponse | null>(null);
  // Device time of the last rows received.
  const [rowsAt, setRowsAt] = useState<number | null>(null);
  const [rowsError, setRowsError] = useState<string | null>(null);
  const [link, setLink] = useState<LinkState>({ phase: 'connecting', retryAt: null, error: null });
  // Server clock minus this device's clock.
  const skew = useRef(0);
  const stream = useRef<LiveStream | null>(null);
  const mounted = useRef(true);

  const refresh = useRef(
    singleFlight(async () => {
      try {
        const sent = Date.now();
        const res = await panelApi<MonitorResponse>(MONITOR_PATH);
        if (!mounted.current) return;
        skew.current = res.server_now - (sent + Date.now()) / 2;
        setMonitor(res);
        setRowsAt(Date.now());
        setRowsError(null);
      } catch (err) {
        // The rows shown stay; their age tells the user they are old.
        if (mounted.current) setRowsError(messageOf(err));
      }
    }),
  ).current;

  useEffect(() => {
    mounted.current = true;
    const s = new LiveStream(
      (next) => {
        setSummary(next);
        void refresh();
      },
      (state) => {
        setLink(state);
        if (state.phase === 'connecting') void refresh();
      },
    );
    stream.current = s;
    s.start();
    return () => {
      mounted.current = false;
      s.stop();
    };
  }, []);

  return {
    summary,
    monitor,
    rowsAt,
    rowsError,
    link,
    refresh,
    reconnect: () => stream.current?.reconnectNow(),
    serverNow: () => Date.now() + skew.current,
  };
}

// Re-renders every `ms` so that clocks and ages on the screen move.
export function useTick(ms = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(timer);
  }, [ms]);
  return now;
}
