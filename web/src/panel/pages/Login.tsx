import { useState } from 'preact/hooks';
import { requestJSON } from '../../shared/api';
import { useStore } from '../../shared/store';
import { Alert, Button, PasswordField, TextField, useAction } from '../../shared/ui';
import { navigate } from '../router';
import { noticeStore, signIn } from '../session';
import type { LoginResponse } from '../types';

// Only paths of the panel are followed after login; anything else lands on the start page.
function safeNext(next: string | null): string {
  return next && next.startsWith('/panel/') && !next.startsWith('//') ? next : '/panel';
}

export function Login({ next }: { next: string | null }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const notice = useStore(noticeStore);
  const { busy, error, run } = useAction();

  const onSubmit = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const res = await requestJSON<LoginResponse>('/api/panel/login', { body: { username, password } });
      noticeStore.set(null);
      signIn(res.token, res.staff);
      navigate(safeNext(next), { replace: true });
    });
  };

  return (
    <div class="auth-page">
      <form class="auth-card card" onSubmit={onSubmit} noValidate aria-labelledby="login-title">
        <p class="eyebrow">TAVI CBT</p>
        <h1 id="login-title">Masuk panel staf</h1>
        <p class="muted">Untuk admin, guru, dan proktor. Siswa masuk lewat halaman ujian.</p>
        {notice && !error && <Alert kind={notice.kind}>{notice.text}</Alert>}
        <TextField
          id="username"
          label="Username"
          value={username}
          onValue={setUsername}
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
        <p class="hint center">
          Lupa password? Minta admin sekolah menekan <strong>Reset password</strong> di akunmu.
        </p>
        <p class="center">
          <a href="/">Ke halaman ujian siswa</a>
        </p>
      </form>
    </div>
  );
}
