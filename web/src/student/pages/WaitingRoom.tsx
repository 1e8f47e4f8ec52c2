import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, messageOf, SERVER_ERROR_CODE } from '../../shared/api';
import { apiPath } from '../../shared/contract/api';
import { useStore } from '../../shared/store';
import { Alert, Button, TextField, useAction } from '../../shared/ui';
import { studentApi } from '../api';
import { call, callBusyRetry, isMoved } from '../net';
import { clearSession, saveSession, sessionStore } from '../session';
import { storageReport } from '../storage-check';
import type { Attempt, ExamResponse, KeptAttempt, Student, StudentSession } from '../types';

// Polling of the waiting room: the room state every 10 s once open, else every 3–4 s; the exam
// schedule every 12–18 s.
const ROOM_OPEN_MS = 10_000;
const ROOM_CLOSED_MS = 3000;
const ROOM_JITTER_MS = 1000;
const EXAM_MS = 12_000;
const EXAM_JITTER_MS = 6000;

const jitter = (ms: number) => Math.floor(Math.random() * ms);

function formatTime(ms: number): string {
  return new Date(ms).toLocaleTimeString('id-ID', { hour: '2-digit', minute: '2-digit' });
}

// A busy server's 503 names its own delay; otherwise the usual interval.
function nextDelay(err: unknown, usual: number): number {
  if (err instanceof ApiError && err.status === 503 && err.retryAfterMs !== undefined) return Math.max(500, err.retryAfterMs);
  return usual;
}

// The student's page before the exam: who they are, the exam that is on, whether the room is open,
// and the token form.
export function WaitingRoom({ session, onStart }: { session: StudentSession; onStart: (kept: KeptAttempt) => void }) {
  const logout = useAction();
  const start = useAction();
  const report = useStore(storageReport);
  const { student } = session;
  const [info, setInfo] = useState<ExamResponse | null>(null);
  const [infoError, setInfoError] = useState<ApiError | null>(null);
  const [roomOpen, setRoomOpen] = useState<boolean | null>(null);
  const [examId, setExamId] = useState(0);
  const [token, setToken] = useState('');
  const openRef = useRef(false);

  // Refresh the identity from the server; a session that ended there ends here too.
  useEffect(() => {
    let cancelled = false;
    studentApi<{ student: Student }>(apiPath('studentMe'))
      .then((res) => {
        const current = sessionStore.get();
        if (!cancelled && current && current.token === session.token) saveSession({ ...current, student: res.student });
      })
      .catch((err) => {
        if (!cancelled && isMoved(err)) clearSession(err.message);
      });
    return () => {
      cancelled = true;
    };
  }, [session.token]);

  // The exam schedule.
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let delay = EXAM_MS + jitter(EXAM_JITTER_MS);
      try {
        const res = await call<ExamResponse>(apiPath('studentExam') + (examId ? `?exam=${examId}` : ''));
        if (!live) return;
        setInfo(res);
        setInfoError(null);
        setRoomOpen(res.exam.room_open);
        openRef.current = res.exam.room_open;
        // A running attempt (another tab, a new device after a reset) opens at once.
        if (res.attempt && res.attempt.status === 'in_progress') {
          onStart({ attempt: res.attempt, exam: res.exam });
          return;
        }
      } catch (err) {
        if (!live) return;
        if (err instanceof ApiError && err.status === 401) return;
        if (isMoved(err)) {
          clearSession(err.message);
          return;
        }
        setInfoError(err instanceof ApiError ? err : new ApiError(0, SERVER_ERROR_CODE, messageOf(err)));
        delay = nextDelay(err, delay);
      }
      if (live) timer = setTimeout(poll, delay);
    };
    void poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [examId]);

  // The room state, while an exam is shown.
  const showing = !!info && !info.attempt;
  useEffect(() => {
    if (!showing) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let delay = openRef.current ? ROOM_OPEN_MS : ROOM_CLOSED_MS + jitter(ROOM_JITTER_MS);
      try {
        const res = await call<{ open: boolean }>(apiPath('studentRoom'));
        if (!live) return;
        openRef.current = res.open;
        setRoomOpen(res.open);
        delay = res.open ? ROOM_OPEN_MS : ROOM_CLOSED_MS + jitter(ROOM_JITTER_MS);
      } catch (err) {
        if (!live || (err instanceof ApiError && err.status === 401)) return;
        if (isMoved(err)) {
          clearSession(err.message);
          return;
        }
        delay = nextDelay(err, delay);
      }
      if (live) timer = setTimeout(poll, delay);
    };
    timer = setTimeout(poll, openRef.current ? ROOM_OPEN_MS : ROOM_CLOSED_MS + jitter(ROOM_JITTER_MS));
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [showing]);

  const onSubmit = (e: Event) => {
    e.preventDefault();
    start.run(async () => {
      let alive = true;
      try {
        const res = await callBusyRetry<{ attempt: Attempt }>(
          apiPath('studentStart'),
          { body: { token, exam_id: info?.exam.exam_id ?? examId } },
          () => alive,
        );
        onStart({ attempt: res.attempt, exam: info?.exam ?? null });
      } catch (err) {
        if (isMoved(err)) clearSession((err as ApiError).message);
        throw err;
      } finally {
        alive = false;
      }
    });
  };

  const onLogout = () =>
    logout.run(async () => {
      try {
        await studentApi(apiPath('studentLogout'), { method: 'POST' });
      } catch (err) {
        // Only an unreachable server keeps the session: it would still count as active there and
        // block the next login until it expires.
        if (!(err instanceof ApiError) || err.status === 0 || err.status >= 500) throw err;
      }
      clearSession();
    });

  const exam = info?.exam;
  const attempt = info?.attempt;
  // A student's own finish always carries a receipt; a finished attempt without one was ended by
  // the proctor.
  const endedByProctor = attempt?.status === 'finished' && !attempt.receipt_code;
  // What the student waits for comes first, so that the room opening is seen on a phone without
  // scrolling; who they are and the way out follow.
  return (
    <main class="student-page">
      <div class="waiting">
        <header class="waiting-head">
          <p class="eyebrow">TAVI CBT</p>
          <h1 id="hello">Halo, {student.name}!</h1>
        </header>

        <section class="card exam-card-info" aria-labelledby="exam-heading" aria-live="polite">
          {!info && !infoError && <p class="muted">Mencari ujianmu…</p>}
          {infoError && (
            <>
              <h2 id="exam-heading">Belum ada ujian</h2>
              <Alert kind={infoError.status === 404 ? 'info' : 'warning'}>{infoError.message}</Alert>
              <p class="muted small">Halaman ini memeriksa jadwal lagi secara otomatis.</p>
            </>
          )}
          {info && exam && (
            <>
              {info.choices && info.choices.length > 1 && (
                <div class="choices-list">
                  <p class="field-label">Ujian yang tersedia sekarang</p>
                  {info.choices.map((c) => (
                    <button
                      key={c.exam_id}
                      type="button"
                      class={'choice-exam' + (c.exam_id === exam.exam_id ? ' is-current' : '')}
                      aria-pressed={c.exam_id === exam.exam_id}
                      onClick={() => setExamId(c.exam_id)}
                    >
                      <strong>{c.title}</strong>
                      <span>
                        {c.subject} · {c.status === 'selesai' ? 'selesai' : c.status === 'mengerjakan' ? 'sedang dikerjakan' : 'belum'}
                      </span>
                    </button>
                  ))}
                </div>
              )}
              <p class="eyebrow">{exam.subject}</p>
              <h2 id="exam-heading">{exam.title}</h2>
              {attempt && attempt.status !== 'in_progress' ? (
                <>
                  <Alert kind={endedByProctor ? 'warning' : 'success'}>
                    {endedByProctor ? 'Ujianmu diakhiri oleh pengawas.' : 'Kamu sudah menyelesaikan ujian ini.'}
                    {attempt.receipt_code && (
                      <>
                        {' '}
                        Kode resi: <strong data-testid="receipt-code">{attempt.receipt_code}</strong>
                      </>
                    )}
                  </Alert>
                  {!attempt.receipt_code && (
                    <Button class="btn-block" onClick={() => onStart({ attempt, exam })}>
                      Ambil kode resi
                    </Button>
                  )}
                </>
              ) : roomOpen ? (
                <form onSubmit={onSubmit} noValidate class="token-form">
                  <Alert kind="success">Ruang sudah dibuka. Masukkan token dari pengawas.</Alert>
                  <TextField
                    id="token"
                    label="Token"
                    value={token}
                    onValue={setToken}
                    autoComplete="off"
                    autoCapitalize="characters"
                    spellcheck={false}
                    maxLength={12}
                    class="token-input"
                  />
                  {start.error && <Alert kind="error">{start.error}</Alert>}
                  <Button type="submit" busy={start.busy} class="btn-block">
                    {start.busy ? 'Memulai…' : 'Mulai ujian'}
                  </Button>
                </form>
              ) : (
                <div class="room-wait" role="status">
                  <span class="spinner" aria-hidden="true" />
                  Menunggu pengawas membuka ruang ujian…
                </div>
              )}
              <dl class="identity exam-facts">
                <dt>Sesi</dt>
                <dd>
                  {exam.session_name} · {formatTime(exam.starts_at)}–{formatTime(exam.ends_at)}
                </dd>
                <dt>Durasi</dt>
                <dd>{exam.duration_minutes} menit</dd>
                <dt>Jumlah soal</dt>
                <dd>{exam.question_count}</dd>
                {exam.room_name && (
                  <>
                    <dt>Ruang</dt>
                    <dd>{exam.room_name}</dd>
                  </>
                )}
              </dl>
            </>
          )}
        </section>

        <section class="card identity-card" aria-labelledby="who">
          <h2 id="who">Data peserta</h2>
          <dl class="identity">
            <dt>Nama</dt>
            <dd data-testid="student-name">{student.name}</dd>
            <dt>Nomor peserta</dt>
            <dd>{student.participant_no}</dd>
            <dt>Kelas</dt>
            <dd>{student.class_name || '-'}</dd>
          </dl>
          <Alert kind="info">Periksa datamu. Jika ada yang salah, beri tahu pengawas sebelum ujian dimulai.</Alert>
          {report?.warnings.map((w) => (
            <Alert key={w} kind="warning">
              {w}
            </Alert>
          ))}
          {report?.noOfflineReload && (
            <p class="muted small" data-testid="no-offline-reload">
              Di alamat ini halaman ujian tidak bisa dibuka ulang tanpa jaringan. Selama ujian jangan muat ulang atau tutup
              halaman; jawabanmu tetap tersimpan di perangkat walau WiFi putus.
            </p>
          )}
          {logout.error && <Alert kind="error">{logout.error}</Alert>}
          <Button variant="secondary" onClick={onLogout} busy={logout.busy} class="btn-block">
            {logout.busy ? 'Keluar…' : 'Keluar'}
          </Button>
        </section>
      </div>
    </main>
  );
}
