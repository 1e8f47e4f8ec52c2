import { useState } from 'preact/hooks';
import { requestJSON } from '../../shared/api';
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

export function Login() {
  const [participantNo, setParticipantNo] = useState('');
  const [password, setPassword] = useState('');
  const notice = useStore(loginNotice);
  const { busy, error, run } = useAction();

  const onSubmit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const res = await requestJSON<LoginResponse>('/api/student/login', {
        body: { participant_no: participantNo, password },
      });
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
        {error && <Alert kind="error">{error}</Alert>}
        <Button type="submit" busy={busy} class="btn-block">
          {busy ? 'Memeriksa…' : 'Masuk'}
        </Button>
      </form>
    </main>
  );
}
