import { useState } from 'preact/hooks';
import { ApiError, requestJSON } from '../../shared/api';
import { apiPath } from '../../shared/contract/api';
import { useStore } from '../../shared/store';
import { Alert, Button, PasswordField, TextField, useAction } from '../../shared/ui';
import { loginNotice, saveSession, setMode } from '../session';
import type { LoginResponse } from '../types';

// Ask the browser to keep this site's storage when the device runs short of space: the answers
// of an exam live there until the server has them. Firefox asks the user with a prompt instead,
// which would only confuse a student in the middle of logging in.
function keepStorage(): void {
  if (/firefox/i.test(navigator.userAgent)) return;
  navigator.storage?.persist?.().catch(() => {});
}

// A whole school logs in within the same minute: a server busy with everybody's passwords says
// when to come back, and the page comes back by itself (with a little jitter, so a room does not
// return in step) instead of leaving each student to press again.
const BUSY_TRIES = 8;
const BUSY_JITTER_MS = 2000;

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function loginWhenBusy(body: { participant_no: string; password: string }, waiting: (on: boolean) => void) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await requestJSON<LoginResponse>(apiPath('studentLogin'), { body });
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 503 || attempt >= BUSY_TRIES) throw err;
      waiting(true);
      await pause((err.retryAfterMs ?? 2000) + Math.floor(Math.random() * BUSY_JITTER_MS));
    }
  }
}

export function Login() {
  const [participantNo, setParticipantNo] = useState('');
  const [password, setPassword] = useState('');
  const notice = useStore(loginNotice);
  const { busy, error, run } = useAction();
  const [queued, setQueued] = useState(false);

  const onSubmit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      let res: LoginResponse;
      try {
        res = await loginWhenBusy({ participant_no: participantNo, password }, setQueued);
      } finally {
        setQueued(false);
      }
      setMode(res.mode);
      loginNotice.set(null);
      saveSession({ token: res.token, student: res.student });
      keepStorage();
    });
  };

  return (
    <main class="student-page">
      <form class="card login-card" onSubmit={onSubmit} noValidate aria-labelledby="login-title">
        <p class="eyebrow">TAVI CBT</p>
        <h1 id="login-title">Masuk ujian</h1>
        <p class="muted">Ketik nomor peserta dan password dari kartu ujianmu.</p>
        {notice && !error && <Alert kind="warning">{notice}</Alert>}
        <TextField
          id="participant_no"
          label="Nomor peserta"
          value={participantNo}
          onValue={setParticipantNo}
          autoComplete="username"
          autoCapitalize="off"
          spellcheck={false}
          autoFocus
        />
        <PasswordField id="password" label="Password" value={password} onValue={setPassword} autoComplete="current-password" />
        {queued && busy && (
          <Alert kind="info">Banyak peserta sedang masuk bersamaan. Tunggu sebentar, kami mencoba lagi otomatis…</Alert>
        )}
        {error && <Alert kind="error">{error}</Alert>}
        <Button type="submit" busy={busy} class="btn-block">
          {busy ? 'Memeriksa…' : 'Masuk'}
        </Button>
      </form>
    </main>
  );
}
