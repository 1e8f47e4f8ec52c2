import { useState } from 'preact/hooks';
import { Alert, Button, PasswordField, useAction } from '../../shared/ui';
import { panelApi } from '../api';
import type { Staff } from '../types';

export const ACCOUNT_PATH = '/panel/akun';

// The same rules the server keeps for a chosen password, checked here so that a mistake is shown
// at its field before anything is sent.
function newPasswordProblem(password: string): string | null {
  if ([...password].length < 8) return 'Password minimal 8 karakter.';
  if (new TextEncoder().encode(password).length > 72) return 'Password maksimal 72 karakter.';
  return null;
}

// Every staff member changes their own password here. The current one is asked again: a panel
// left open on a staff-room computer must not be enough to take the account over.
export function AccountPage({ staff }: { staff: Staff }) {
  const [current, setCurrent] = useState('');
  const [chosen, setChosen] = useState('');
  const [again, setAgain] = useState('');
  const [problem, setProblem] = useState<{ field: 'current' | 'chosen' | 'again'; text: string } | null>(null);
  const [done, setDone] = useState(false);
  const save = useAction();

  const submit = (e: Event) => {
    e.preventDefault();
    setDone(false);
    const local =
      current === ''
        ? { field: 'current' as const, text: 'Isi password lama dulu.' }
        : newPasswordProblem(chosen) !== null
          ? { field: 'chosen' as const, text: newPasswordProblem(chosen)! }
          : chosen !== again
            ? { field: 'again' as const, text: 'Password baru dan ulangannya belum sama.' }
            : null;
    setProblem(local);
    if (local) {
      document.getElementById(`account-${local.field}`)?.focus();
      return;
    }
    save.run(async () => {
      await panelApi('/api/panel/password', { body: { current_password: current, new_password: chosen } });
      setCurrent('');
      setChosen('');
      setAgain('');
      setDone(true);
    });
  };

  const fieldError = (field: 'current' | 'chosen' | 'again') =>
    problem?.field === field ? (
      <p class="field-error" id={`account-${field}-error`} role="alert">
        {problem.text}
      </p>
    ) : null;

  return (
    <section aria-labelledby="page-title" class="account-page">
      <h1 id="page-title">Ganti password</h1>
      <p class="muted">
        Akun <strong>{staff.username}</strong> ({staff.name}). Setelah diganti, perangkat lain yang masuk dengan akun ini keluar; perangkat
        ini tetap masuk.
      </p>
      {done && <Alert kind="success">Password sudah diganti. Pakai password baru saat masuk berikutnya.</Alert>}
      <form class="card narrow-form" onSubmit={submit} noValidate>
        <PasswordField
          id="account-current"
          label="Password lama"
          value={current}
          onValue={setCurrent}
          autoComplete="current-password"
          aria-invalid={problem?.field === 'current'}
        />
        {fieldError('current')}
        <PasswordField
          id="account-chosen"
          label="Password baru"
          value={chosen}
          onValue={setChosen}
          autoComplete="new-password"
          hint="Minimal 8 karakter. Hanya kamu yang tahu password ini."
          aria-invalid={problem?.field === 'chosen'}
        />
        {fieldError('chosen')}
        <PasswordField
          id="account-again"
          label="Ulangi password baru"
          value={again}
          onValue={setAgain}
          autoComplete="new-password"
          aria-invalid={problem?.field === 'again'}
        />
        {fieldError('again')}
        {save.error && <Alert kind="error">{save.error}</Alert>}
        <div class="form-actions">
          <Button type="submit" busy={save.busy}>
            Ganti password
          </Button>
        </div>
      </form>
    </section>
  );
}
