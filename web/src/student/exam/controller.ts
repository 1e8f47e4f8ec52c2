// One open attempt on this device: the paper, the answers and their numbering, sending them until
// acknowledged, the heartbeat, the leave-page guard with the screen lock, finishing with the
// receipt, and the moved-device handling. The exam screen renders `view` and calls the methods;
// everything that must survive a reload or a lost network goes through the device database first.
import { ApiError, messageOf } from '../../shared/api';
import { apiPath, CODES } from '../../shared/contract/api';
import { createStore, type Store } from '../../shared/store';
import { clearSession, setMode } from '../session';
import { serverNow } from '../clock';
import {
  answerRows,
  anyPending,
  applyAcks,
  awayKey,
  lockKey,
  metaDelete,
  metaGet,
  metaPut,
  officialKey,
  paperDelete,
  paperGet,
  paperPut,
  pendingRows,
  receiptKey,
  seqKey,
  storeAnswer,
  storeKeptText,
  takeOfficial,
  violationsKey,
} from '../db';
import { dropAway, dropKept, dropTyped, keepAway, keepTyped, keptAway, keptTyped } from '../db/kept';
import { call, callBusyRetry, isMoved, isNetworkFailure, readWithFallback, sleep } from '../net';
import type { Ack, AnswerRow, AnswerValue, AttemptState, KeptAttempt, ManifestImage, Paper, Receipt, Saved } from '../types';
import { dropImages, ImageLoader } from './images';
import { addedMinutes, backoffDelay, ackedRows, cleanValue, firstUnanswered, takeBatch } from './logic';

export type Phase = 'loading' | 'working' | 'finishing' | 'receipt' | 'failed';
// 'proctor': a proctor ended the attempt (the server has it finished while this device never asked
// to finish); 'closed': ended on the server by time.
export type FinishReason = 'student' | 'time' | 'closed' | 'proctor';

// What the student keeps: the server's receipt, and whether a proctor ended the exam (the receipt
// alone does not say, and a proctor at the door asks).
export type KeptReceipt = Receipt & { byProctor?: boolean };

export interface ExamView {
  phase: Phase;
  paper: Paper | null;
  rows: Map<number, AnswerRow>;
  current: number;
  pending: number;
  endsAt: number;
  locked: boolean;
  // Answers are kept but not sent until the official answers have been read once on this device.
  held: boolean;
  sendError: string | null;
  storeError: string | null;
  loadError: string | null;
  finishReason: FinishReason | null;
  finishNote: string | null;
  // The last send or finish request could not reach the server (the network or the server is
  // down): what is pending stays on the device until it can.
  unreachable: boolean;
  // Minutes a proctor added to the deadline while this screen was open, until the student closes
  // the notice.
  addedMinutes: number;
  // Questions whose changes from the student's previous device wait for the proctor's decision.
  oldDeviceWaiting: number;
  receipt: KeptReceipt | null;
}

const SEND_DELAY_MS = 2000;
const SEND_JITTER_MS = 3000;
const HEARTBEAT_MS = 6000;
const HEARTBEAT_JITTER_MS = 2000;
const TYPING_MS = 1000;
const LOCK_CHECK_MS = 2000;
const FINISH_RETRY_MS = 5000;
const BATCH_TIMEOUT_MS = 8000;
const DEFAULT_LOCK_AFTER_MS = 5000;

export const MOVED_MESSAGE = 'Sesi ujianmu sudah dipindah ke perangkat lain oleh pengawas.';
const SEND_FAILED_PREFIX = '✕ Jawaban gagal dikirim ke server: ';
const SEND_FAILED_SUFFIX = ' Beri tahu pengawas.';
const STORE_FAILED =
  '✕ Jawaban tidak bisa disimpan di perangkat ini. Coba pilih lagi; jika tetap gagal, beri tahu pengawas.';

// Changes made on a device after the proctor moved the student off it, as the old device says when
// it logs out.
function forwardedText(changes: number): string {
  return `${changes} perubahan jawaban dari HP ini sudah diteruskan ke pengawas dan baru berlaku setelah pengawas menerimanya.`;
}

export class ExamController {
  readonly view: Store<ExamView>;
  readonly images = new ImageLoader();
  private readonly id: number;
  private readonly participantNo: string;
  private kept: KeptAttempt;
  private lockAfterMs: number;
  private synced = false;
  private syncing: Promise<boolean> | null = null;

  private stopped = false;
  private sending = false;
  private sendAgain = false;
  private sendTimer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private heartbeatTimer: ReturnType<typeof setTimeout> | null = null;
  private tickTimer: ReturnType<typeof setInterval> | null = null;
  private lockTimer: ReturnType<typeof setInterval> | null = null;

  private drafts = new Map<number, string>();
  // Questions with a store in progress: how many are under way and the value of the latest, which
  // is what the screen shows until it is stored.
  private storing = new Map<number, { count: number; value: AnswerValue }>();
  private typingTimers = new Map<number, ReturnType<typeof setTimeout>>();

  private guarding = false;
  private awayAt: number | null = null;
  // The absence being timed began before this page loaded (a reload, another address, a closed
  // tab), and the page has been in view since it loaded.
  private awayBeforeLoad = false;
  private inViewSinceLoad = document.visibilityState === 'visible';
  private reportingViolations = false;

  private finishRun = 0;
  // This device has asked the server to finish: from then on a finished attempt may be its own
  // doing, never taken for a proctor's.
  private askedFinish = false;
  private readonly endedByProctor: boolean;
  private movedHandled = false;
  private listeners: Array<() => void> = [];

  constructor(participantNo: string, kept: KeptAttempt) {
    this.participantNo = participantNo;
    this.kept = kept;
    this.id = kept.attempt.id;
    this.lockAfterMs = kept.attempt.lock_after_ms ?? kept.exam?.lock_after_ms ?? DEFAULT_LOCK_AFTER_MS;
    // The server's own record, read in the waiting room: a student's finish always has a receipt,
    // a proctor's never.
    this.endedByProctor = kept.attempt.status === 'finished' && !kept.attempt.receipt_code;
    this.view = createStore<ExamView>({
      phase: 'loading',
      paper: null,
      rows: new Map(),
      current: 0,
      pending: 0,
      endsAt: kept.attempt.ends_at,
      locked: false,
      held: false,
      sendError: null,
      storeError: null,
      loadError: null,
      finishReason: null,
      finishNote: null,
      unreachable: false,
      addedMinutes: 0,
      oldDeviceWaiting: 0,
      receipt: null,
    });
  }

  get attemptId(): number {
    return this.id;
  }

  private patch(next: Partial<ExamView>): void {
    this.view.set({ ...this.view.get(), ...next });
  }

  private setRows(rows: Iterable<AnswerRow>): void {
    const map = new Map<number, AnswerRow>();
    for (const r of rows) map.set(r.questionId, r);
    this.patch({ rows: map, pending: this.countPending(map) });
  }

  // Questions whose latest change the server has not acknowledged: stored rows without a server
  // number, text still being typed and choices on their way into the device database. A change
  // counts from the moment it is made, so "all sent" is never shown while one is unsaved.
  private countPending(rows: Map<number, AnswerRow>): number {
    const open = new Set<number>([...this.drafts.keys(), ...this.storing.keys()]);
    rows.forEach((r) => r.serverSeq === null && open.add(r.questionId));
    return open.size;
  }

  private refreshPending(): void {
    const pending = this.countPending(this.view.get().rows);
    if (pending !== this.view.get().pending) this.patch({ pending });
  }

  // ---- Opening ----

  async open(): Promise<void> {
    const receipt = await metaGet<KeptReceipt>(receiptKey(this.id)).catch(() => undefined);
    if (receipt) {
      dropKept(this.id);
      this.patch({ phase: 'receipt', receipt });
      return;
    }
    this.synced = (await metaGet<boolean>(officialKey(this.id)).catch(() => undefined)) === true;
    await this.storeKeptTexts();
    const [rows, stored, lockStored, away] = await Promise.all([
      answerRows(this.id).catch(() => [] as AnswerRow[]),
      paperGet(this.id).catch(() => undefined),
      metaGet<boolean>(lockKey(this.id)).catch(() => undefined),
      metaGet<number>(awayKey(this.id)).catch(() => undefined),
    ]);
    this.setRows(rows);
    this.patch({ held: !this.synced });
    if (lockStored || this.kept.attempt.locked) this.lock();
    // The key-value storage holds the time when the page was left by going away altogether; the
    // device database's copy is there when it was only hidden, or written by an older build.
    const awayAt = keptAway(this.id) ?? (typeof away === 'number' ? away : undefined);
    if (awayAt !== undefined) {
      this.awayAt = awayAt;
      this.awayBeforeLoad = true;
    }

    // The official answers are asked for together with the paper: on a slow network each
    // request costs a round trip, and neither needs the other.
    const sync = this.syncOfficial();
    const paper = await this.loadPaper(stored);
    if (this.stopped) return;
    if (!paper) return;

    // Once this device has read the official answers, a stored state is good enough after 3
    // seconds; the first read on a device is waited for (its numbers decide everything after),
    // and asked again if it failed while the paper was still being fetched.
    if (this.synced) await Promise.race([sync, sleep(3000)]);
    else if (!(await sync) && !this.stopped) await this.syncOfficial();
    if (this.stopped) return;

    this.patch({ paper, current: firstUnanswered(paper, this.view.get().rows) });
    this.startLoops();
    // The paper request may have learnt meanwhile that the attempt is over (finishing already).
    if (this.view.get().phase === 'loading') {
      if (serverNow() >= this.view.get().endsAt) {
        void this.finish('time');
      } else {
        this.patch({ phase: 'working' });
        this.startGuard();
      }
    }
    void this.sendNow();
    void this.loadImages(paper);
  }

  // Text typed on a page that went before storing it (a reload within the typing pause, a closed
  // tab) goes in as a new change, unless a newer answer was stored since. When the device database
  // refuses it, it stays kept and on the screen as text being typed.
  private async storeKeptTexts(): Promise<void> {
    for (const kept of keptTyped(this.id)) {
      try {
        await storeKeptText(this.id, kept.questionId, kept.text, kept.at, Date.now());
        dropTyped(this.id, kept.questionId);
      } catch {
        this.drafts.set(kept.questionId, kept.text);
      }
    }
  }

  private async loadPaper(stored: Paper | undefined): Promise<Paper | null> {
    const path = apiPath('studentPaper', { id: this.id });
    for (;;) {
      const request = callBusyRetry<Paper>(path, {}, () => !this.stopped);
      request.catch((err) => {
        if (isMoved(err)) void this.onMoved();
        else if (err instanceof ApiError && err.code === CODES.examOver) {
          void this.finish(this.endedByProctor ? 'proctor' : 'closed');
        }
      });
      if (stored) {
        const { value, fresh } = await readWithFallback(request, stored, (late) => {
          paperPut(this.id, late).catch(() => {});
        });
        if (fresh) await paperPut(this.id, value).catch(() => {});
        return value;
      }
      try {
        const paper = await request;
        await paperPut(this.id, paper).catch(() => {});
        return paper;
      } catch (err) {
        if (isMoved(err) || (err instanceof ApiError && (err.status === 401 || err.code === CODES.examOver))) return null;
        this.patch({ phase: 'failed', loadError: messageOf(err) });
        // Without a copy there is nothing to show: try again when the network comes back.
        await this.waitForRetry();
        if (this.stopped) return null;
        this.patch({ phase: 'loading', loadError: null });
      }
    }
  }

  private retryLoad: (() => void) | null = null;

  // The failed screen's "try again" button, or the network coming back, or 5 seconds.
  private waitForRetry(): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(done, 5000);
      const onOnline = () => done();
      window.addEventListener('online', onOnline);
      const self = this;
      function done() {
        clearTimeout(timer);
        window.removeEventListener('online', onOnline);
        self.retryLoad = null;
        resolve();
      }
      this.retryLoad = done;
    });
  }

  dismissAddedTime(): void {
    this.patch({ addedMinutes: 0 });
  }

  retryNow(): void {
    this.retryLoad?.();
  }

  private async loadImages(paper: Paper): Promise<void> {
    const examId = this.kept.attempt.exam_id;
    const hashes = new Set<string>();
    for (const q of paper.questions) {
      if (q.image) hashes.add(q.image.hash);
      q.images?.forEach((i) => hashes.add(i.hash));
    }
    try {
      const manifest = await callBusyRetry<{ images: ManifestImage[] }>(
        apiPath('studentMediaManifest', { id: examId }),
        {},
        () => !this.stopped,
      );
      manifest.images.forEach((i) => hashes.add(i.hash));
    } catch {
      // The paper names its images too; those are enough to preload.
    }
    if (!this.stopped) await this.images.preload([...hashes]);
  }

  // Reads the official answers and takes them in; true on success.
  private syncOfficial(): Promise<boolean> {
    if (this.syncing) return this.syncing;
    this.syncing = (async () => {
      try {
        const saved = await call<Saved>(apiPath('studentAnswers', { id: this.id }));
        const rows = await takeOfficial(this.id, saved, Date.now());
        this.synced = true;
        this.setRows(rows);
        this.patch({ held: false });
        return true;
      } catch (err) {
        if (isMoved(err)) void this.onMoved();
        return false;
      } finally {
        this.syncing = null;
      }
    })();
    return this.syncing;
  }

  // ---- Loops ----

  private startLoops(): void {
    const onOnline = () => {
      this.failures = 0;
      void this.sendNow();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        this.leftPage();
        void this.flushTyping();
        if (this.view.get().pending > 0) void this.sendNow();
      } else {
        this.backOnPage();
      }
    };
    const onBlur = () => this.leftPage();
    const onFocus = () => this.backOnPage();
    // Going to another address or closing the tab: the page may not live to see "hidden".
    const onPageHide = () => {
      this.leftPage();
      void this.flushTyping();
    };
    window.addEventListener('online', onOnline);
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);
    window.addEventListener('pagehide', onPageHide);
    // Back from another address to a page the browser kept whole.
    window.addEventListener('pageshow', onFocus);
    this.listeners.push(() => {
      window.removeEventListener('online', onOnline);
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('pagehide', onPageHide);
      window.removeEventListener('pageshow', onFocus);
    });
    this.tickTimer = setInterval(() => this.tick(), 1000);
    this.scheduleHeartbeat();
  }

  private tick(): void {
    const v = this.view.get();
    if (v.phase === 'working' && serverNow() >= v.endsAt) void this.finish('time');
  }

  // Stops every loop of this attempt (leaving the screen, the receipt, a moved device).
  stop(): void {
    this.stopped = true;
    this.guarding = false;
    if (this.sendTimer) clearTimeout(this.sendTimer);
    if (this.heartbeatTimer) clearTimeout(this.heartbeatTimer);
    if (this.tickTimer) clearInterval(this.tickTimer);
    if (this.lockTimer) clearInterval(this.lockTimer);
    this.typingTimers.forEach(clearTimeout);
    this.listeners.forEach((off) => off());
    this.listeners = [];
    this.images.stop();
    this.retryLoad?.();
  }

  // ---- Answers ----

  go(index: number): void {
    const v = this.view.get();
    if (!v.paper) return;
    const next = Math.max(0, Math.min(v.paper.questions.length - 1, index));
    if (next === v.current) return;
    void this.flushTyping();
    this.patch({ current: next });
  }

  // The value shown for a question: the text being typed, else the stored answer.
  valueOf(questionId: number): AnswerValue {
    const draft = this.drafts.get(questionId);
    if (draft !== undefined) return draft;
    const storing = this.storing.get(questionId);
    if (storing) return storing.value;
    return this.view.get().rows.get(questionId)?.value ?? null;
  }

  private canAnswer(): boolean {
    const v = this.view.get();
    return v.phase === 'working' && !v.locked && !this.stopped;
  }

  async choose(questionId: number, value: AnswerValue): Promise<void> {
    if (!this.canAnswer()) return;
    const flagged = this.view.get().rows.get(questionId)?.flagged ?? false;
    await this.store(questionId, value, flagged);
  }

  async toggleFlag(questionId: number): Promise<void> {
    if (!this.canAnswer()) return;
    const row = this.view.get().rows.get(questionId);
    await this.store(questionId, this.valueOf(questionId), !(row?.flagged ?? false));
  }

  // Typed text is stored 1 second after the last keystroke.
  typing(questionId: number, text: string): void {
    if (!this.canAnswer()) return;
    this.drafts.set(questionId, text);
    // Kept at once: the device database write comes after the pause, and the page may go first.
    keepTyped(this.id, questionId, text, Date.now());
    this.refreshPending();
    const old = this.typingTimers.get(questionId);
    if (old) clearTimeout(old);
    this.typingTimers.set(
      questionId,
      setTimeout(() => void this.storeDraft(questionId), TYPING_MS),
    );
  }

  private async storeDraft(questionId: number): Promise<void> {
    const timer = this.typingTimers.get(questionId);
    if (timer) clearTimeout(timer);
    this.typingTimers.delete(questionId);
    const text = this.drafts.get(questionId);
    if (text === undefined) return;
    const row = this.view.get().rows.get(questionId);
    const stored = row?.value ?? null;
    if (cleanValue(text) === stored) {
      this.drafts.delete(questionId);
      dropTyped(this.id, questionId);
      this.refreshPending();
      return;
    }
    const kept = await this.store(questionId, text, row?.flagged ?? false);
    if (this.drafts.get(questionId) === text) {
      this.drafts.delete(questionId);
      // What is kept is this text (no keystroke since); a failed store keeps it for the next page.
      if (kept) dropTyped(this.id, questionId);
    }
    this.refreshPending();
  }

  // At once: the page is hidden, another question opens, or the time ran out.
  async flushTyping(): Promise<void> {
    await Promise.all([...this.drafts.keys()].map((q) => this.storeDraft(q)));
  }

  private async store(questionId: number, value: AnswerValue, flagged: boolean): Promise<boolean> {
    const clean = cleanValue(value);
    this.storing.set(questionId, { count: (this.storing.get(questionId)?.count ?? 0) + 1, value: clean });
    this.refreshPending();
    let row: AnswerRow | null = null;
    try {
      row = await storeAnswer(this.id, questionId, clean, flagged, Date.now());
    } catch {
      // Shown below; the count goes back to what the device holds.
    } finally {
      const under = this.storing.get(questionId);
      if (under && under.count > 1) under.count--;
      else this.storing.delete(questionId);
    }
    if (row === null) {
      this.patch({ storeError: STORE_FAILED });
      this.refreshPending();
      return false;
    }
    const rows = new Map(this.view.get().rows);
    rows.set(questionId, row);
    this.patch({ rows, pending: this.countPending(rows), storeError: null });
    this.scheduleSend(SEND_DELAY_MS + Math.floor(Math.random() * SEND_JITTER_MS), false);
    return true;
  }

  // ---- Sending ----

  private scheduleSend(delay: number, move: boolean): void {
    if (this.stopped) return;
    if (this.sendTimer) {
      if (!move) return;
      clearTimeout(this.sendTimer);
    }
    this.sendTimer = setTimeout(() => {
      this.sendTimer = null;
      void this.sendNow();
    }, delay);
  }

  // One run at a time; a request during a run is run afterwards.
  async sendNow(): Promise<void> {
    if (this.sending) {
      this.sendAgain = true;
      return this.waitSendIdle();
    }
    this.sending = true;
    try {
      do {
        this.sendAgain = false;
        await this.sendRun();
      } while (this.sendAgain && !this.stopped);
    } finally {
      this.sending = false;
      this.idleWaiters.splice(0).forEach((w) => w());
    }
  }

  private idleWaiters: Array<() => void> = [];
  private waitSendIdle(): Promise<void> {
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  private async sendRun(): Promise<void> {
    if (this.stopped) return;
    if (!this.synced && !(await this.syncOfficial())) {
      if (!this.stopped && !this.movedHandled) this.retryLater();
      return;
    }
    let moved = false;
    let rows = await answerRows(this.id);
    this.setRows(rows);
    let pending = rows.filter((r) => r.serverSeq === null);
    while (pending.length > 0 && navigator.onLine && !this.stopped) {
      let res: { acks: Ack[]; moved?: boolean };
      try {
        res = await call(apiPath('studentAnswers', { id: this.id }), {
          body: { answers: takeBatch(pending) },
          timeoutMs: BATCH_TIMEOUT_MS,
        });
      } catch (err) {
        if (isMoved(err)) {
          void this.onMoved();
        } else if (isNetworkFailure(err)) {
          this.patch({ unreachable: true });
          this.retryLater();
        } else if (!(err instanceof ApiError && err.status === 401)) {
          this.patch({ sendError: SEND_FAILED_PREFIX + messageOf(err) + SEND_FAILED_SUFFIX });
        }
        return;
      }
      this.failures = 0;
      if (this.view.get().unreachable) this.patch({ unreachable: false });
      await applyAcks(this.id, res.acks);
      if (res.moved) moved = true;
      rows = await answerRows(this.id);
      this.setRows(rows);
      this.patch({ sendError: null });
      pending = rows.filter((r) => r.serverSeq === null);
    }
    if (moved) void this.onMoved();
  }

  private retryLater(): void {
    this.failures++;
    this.scheduleSend(backoffDelay(this.failures), true);
  }

  // ---- Heartbeat ----

  private scheduleHeartbeat(): void {
    if (this.stopped) return;
    this.heartbeatTimer = setTimeout(() => void this.heartbeat(), HEARTBEAT_MS + Math.floor(Math.random() * HEARTBEAT_JITTER_MS));
  }

  private async heartbeat(): Promise<void> {
    if (navigator.onLine && !this.sending) {
      try {
        const res = await call<{ mode?: string; attempt?: AttemptState }>(apiPath('studentHeartbeat'), {
          body: { pending: this.view.get().pending, attempt_id: this.id },
          timeoutMs: BATCH_TIMEOUT_MS,
        });
        setMode(res.mode);
        if (res.attempt) this.applyState(res.attempt);
      } catch (err) {
        if (isMoved(err)) void this.onMoved();
        // Anything else: the next beat tries again.
      }
    }
    this.scheduleHeartbeat();
  }

  private applyState(state: AttemptState): void {
    if (this.stopped) return;
    const v = this.view.get();
    if (typeof state.lock_after_ms === 'number') this.lockAfterMs = state.lock_after_ms;
    const waiting = typeof state.old_device_waiting === 'number' ? state.old_device_waiting : 0;
    if (waiting !== v.oldDeviceWaiting) this.patch({ oldDeviceWaiting: waiting });
    if (typeof state.ends_at === 'number' && state.ends_at !== v.endsAt) {
      // Only a proctor moves the deadline of a running attempt later: the timer must not just jump.
      const added = state.status === 'in_progress' ? addedMinutes(v.endsAt, state.ends_at, serverNow()) : 0;
      this.patch({ endsAt: state.ends_at, addedMinutes: v.addedMinutes + added });
      this.kept = { ...this.kept, attempt: { ...this.kept.attempt, ends_at: state.ends_at } };
      metaPut('attempt:' + this.participantNo, this.kept).catch(() => {});
    }
    if (state.locked && !v.locked && v.phase === 'working') this.lock();
    if (state.status !== 'in_progress') {
      if (v.phase === 'working' || (v.phase === 'finishing' && v.finishReason === 'time')) {
        // Finished by a proctor or closed by time on the server: collect what is left. Only a
        // proctor finishes an attempt this device has not asked to finish ('timed_out' is the time).
        void this.finish(state.status === 'finished' && !this.askedFinish ? 'proctor' : 'closed');
      }
    } else if (v.phase === 'finishing' && v.finishReason === 'time' && state.ends_at > serverNow()) {
      // A proctor added time while the time-out finish was still trying: back to work.
      this.finishRun++;
      this.patch({ phase: 'working', finishReason: null, finishNote: null });
      this.startGuard();
    }
  }

  // ---- Leave-page guard and the lock ----

  private startGuard(): void {
    this.guarding = true;
    if (this.awayAt !== null && document.visibilityState === 'visible') this.backOnPage();
  }

  private leftPage(): void {
    this.inViewSinceLoad = false;
    if (!this.guarding || this.awayAt !== null) return;
    this.awayAt = Date.now();
    // Written at once: when the page is left for another address it is torn down right after.
    keepAway(this.id, this.awayAt);
    metaPut(awayKey(this.id), this.awayAt).catch(() => {});
  }

  private backOnPage(): void {
    if (!this.guarding || this.awayAt === null || document.visibilityState !== 'visible') return;
    const awayAt = this.awayAt;
    let back = Date.now();
    const beforeLoad = this.awayBeforeLoad;
    if (beforeLoad && this.inViewSinceLoad) {
      // Left before this page loaded and in view since: the student was back when it began to load
      // (the paper and the official answers may take seconds more on a slow network).
      back = performance.timeOrigin;
    }
    this.awayAt = null;
    this.awayBeforeLoad = false;
    metaDelete(awayKey(this.id)).catch(() => {});
    if (beforeLoad && back <= awayAt) {
      // The page was left by the very load that brought this one, a reload: the student never
      // left the exam.
      dropAway(this.id, awayAt);
      return;
    }
    const duration = Math.max(0, Math.round(back - awayAt));
    if (this.lockAfterMs > 0 && duration > this.lockAfterMs) this.lock();
    void this.recordViolation(duration, awayAt);
  }

  private async recordViolation(duration: number, awayAt: number): Promise<void> {
    try {
      const list = (await metaGet<number[]>(violationsKey(this.id))) ?? [];
      list.push(duration);
      await metaPut(violationsKey(this.id), list);
    } catch {
      // Without the device database the report is sent once, from memory.
      this.memoryViolations.push(duration);
    }
    // Only now: a page gone before the report was stored finds the absence again when it loads.
    dropAway(this.id, awayAt);
    await this.sendViolations();
  }

  private memoryViolations: number[] = [];

  private async readViolations(): Promise<number[]> {
    try {
      return [...((await metaGet<number[]>(violationsKey(this.id))) ?? []), ...this.memoryViolations];
    } catch {
      return [...this.memoryViolations];
    }
  }

  private async dropFirstViolation(): Promise<void> {
    const list = (await metaGet<number[]>(violationsKey(this.id)).catch(() => undefined)) ?? [];
    if (list.length > 0) {
      list.shift();
      await metaPut(violationsKey(this.id), list).catch(() => {});
    } else {
      this.memoryViolations.shift();
    }
  }

  // Reports the stored absences one by one, oldest first; true when none is left.
  private async sendViolations(): Promise<boolean> {
    if (this.reportingViolations) return false;
    this.reportingViolations = true;
    try {
      for (;;) {
        if (this.stopped) return false;
        const list = await this.readViolations();
        if (list.length === 0) return true;
        try {
          const res = await call<{ locked: boolean }>(apiPath('studentViolation', { id: this.id }), {
            body: { duration_ms: Math.max(0, Math.round(list[0])) },
          });
          await this.dropFirstViolation();
          if (res.locked) this.lock();
        } catch (err) {
          if (isMoved(err)) {
            void this.onMoved();
            return false;
          }
          // A report the server refuses would keep the screen locked for ever: it goes.
          if (err instanceof ApiError && err.status >= 400 && err.status < 500 && err.status !== 401 && err.status !== 409) {
            await this.dropFirstViolation();
            continue;
          }
          return false;
        }
      }
    } finally {
      this.reportingViolations = false;
    }
  }

  private lock(): void {
    if (!this.view.get().locked) {
      this.patch({ locked: true });
      metaPut(lockKey(this.id), true).catch(() => {});
    }
    if (this.lockTimer || this.stopped) return;
    this.lockTimer = setInterval(() => void this.checkLock(), LOCK_CHECK_MS);
  }

  private checkingLock = false;
  private async checkLock(): Promise<void> {
    if (this.checkingLock || this.stopped) return;
    this.checkingLock = true;
    try {
      if (!(await this.sendViolations())) return;
      const state = await call<{ locked: boolean }>(apiPath('studentLock', { id: this.id }));
      if (!state.locked && this.view.get().locked) {
        if (this.lockTimer) clearInterval(this.lockTimer);
        this.lockTimer = null;
        this.patch({ locked: false });
        await metaDelete(lockKey(this.id)).catch(() => {});
      }
    } catch (err) {
      if (isMoved(err)) void this.onMoved();
    } finally {
      this.checkingLock = false;
    }
  }

  // ---- Finishing ----

  async finish(reason: FinishReason): Promise<void> {
    const v = this.view.get();
    const ended = reason === 'closed' || reason === 'proctor';
    if (this.stopped || v.phase === 'receipt' || (v.phase === 'finishing' && !ended)) return;
    if (v.phase === 'finishing') {
      this.patch({ finishReason: reason });
      return;
    }
    const run = ++this.finishRun;
    this.guarding = false;
    await this.flushTyping();
    this.patch({ phase: 'finishing', finishReason: reason, finishNote: null });
    while (!this.stopped && run === this.finishRun) {
      await this.sendNow();
      if (this.stopped || run !== this.finishRun) return;
      const pending = (await pendingRows(this.id).catch(() => [] as AnswerRow[])).length;
      if (pending === 0 && this.synced) {
        try {
          const last = (await metaGet<number>(seqKey(this.id)).catch(() => undefined)) ?? 0;
          this.askedFinish = true;
          const res = await call<{ receipt: Receipt }>(apiPath('studentFinish', { id: this.id }), {
            body: { last_client_seq: last },
          });
          if (run !== this.finishRun) return;
          const kept: KeptReceipt = { ...res.receipt };
          if (this.view.get().finishReason === 'proctor') kept.byProctor = true;
          await this.gotReceipt(kept);
          return;
        } catch (err) {
          if (isMoved(err)) {
            void this.onMoved();
            return;
          }
          if (err instanceof ApiError && err.status === 401) return;
          this.patch({ finishNote: messageOf(err), unreachable: isNetworkFailure(err) });
        }
      } else if (pending > 0) {
        this.patch({ finishNote: null });
      }
      await sleep(FINISH_RETRY_MS);
    }
  }

  private async gotReceipt(receipt: KeptReceipt): Promise<void> {
    await metaPut(receiptKey(this.id), receipt).catch(() => {});
    this.stop();
    this.patch({ phase: 'receipt', receipt, locked: false });
    dropKept(this.id);
    await metaDelete(lockKey(this.id)).catch(() => {});
    // A shared lab computer: the next student must not find this paper, nor its images once
    // nothing waits to be sent.
    await paperDelete(this.id).catch(() => {});
    if (!(await anyPending().catch(() => true))) await dropImages();
  }

  // ---- Moved device ----

  private async onMoved(): Promise<void> {
    if (this.movedHandled) return;
    this.movedHandled = true;
    this.stop();
    // The server files what this device still holds for the proctor (acknowledged with 0).
    let rows = await answerRows(this.id).catch(() => [] as AnswerRow[]);
    let pending = rows.filter((r) => r.serverSeq === null);
    for (let round = 0; pending.length > 0 && round < 50; round++) {
      try {
        const res = await call<{ acks: Ack[] }>(apiPath('studentAnswers', { id: this.id }), {
          body: { answers: takeBatch(pending) },
          timeoutMs: BATCH_TIMEOUT_MS,
        });
        await applyAcks(this.id, res.acks);
        if (ackedRows(pending, res.acks).length === 0) break;
      } catch {
        break;
      }
      rows = await answerRows(this.id).catch(() => [] as AnswerRow[]);
      pending = rows.filter((r) => r.serverSeq === null);
    }
    const left = pending.length;
    // Acknowledged with 0: filed for the proctor, who decides whether they replace the answers.
    const filed = rows.filter((r) => r.serverSeq === 0).length;
    clearSession(
      MOVED_MESSAGE +
        (left > 0
          ? ' Ada ' + left + ' jawaban di HP ini yang belum terkirim; beri tahu pengawas dan jangan hapus data browser.'
          : '') +
        (filed > 0 ? ' ' + forwardedText(filed) : ''),
    );
  }
}
