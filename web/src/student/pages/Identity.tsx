import { useEffect } from 'preact/hooks';
import { ApiError } from '../../shared/api';
import { Alert, Button, useAction } from '../../shared/ui';
import { studentApi } from '../api';
import { clearSession, saveSession, sessionStore } from '../session';
import type { Student, StudentSession } from '../types';

// The student's own data after login: the place the waiting room and the exam grow from.
export function Identity({ session }: { session: StudentSession }) {
  const logout = useAction();
  const { student } = session;

  // Refresh the identity from the server; a session that ended there ends here too.
  useEffect(() => {
    let cancelled = false;
    studentApi<{ student: Student }>('/api/student/me')
      .then((res) => {
        const current = sessionStore.get();
        if (!cancelled && current && current.token === session.token) saveSession({ ...current, student: res.student });
      })
      .catch((err) => {
        if (!cancelled && err instanceof ApiError && err.code === 'sesi_dipindah') clearSession(err.message);
        // Offline or a server hiccup: keep showing what the device knows.
      });
    return () => {
      cancelled = true;
    };
  }, [session.token]);

  const onLogout = () =>
    logout.run(async () => {
      try {
        await studentApi('/api/student/logout', { method: 'POST' });
      } catch (err) {
        // Only an unreachable server keeps the session: it would still count as active there and
        // block the next login until it expires.
        if (!(err instanceof ApiError) || err.status === 0 || err.status >= 500) throw err;
      }
      clearSession();
    });

  return (
    <main class="student-page">
      <section class="card identity-card" aria-labelledby="hello">
        <p class="eyebrow">TAVI CBT</p>
        <h1 id="hello">Halo, {student.name}!</h1>
        <dl class="identity">
          <dt>Nama</dt>
          <dd data-testid="student-name">{student.name}</dd>
          <dt>Nomor peserta</dt>
          <dd>{student.participant_no}</dd>
          <dt>Kelas</dt>
          <dd>{student.class_name || '-'}</dd>
        </dl>
        <Alert kind="info">Periksa datamu. Jika ada yang salah, beri tahu pengawas sebelum ujian dimulai.</Alert>
        {logout.error && <Alert kind="error">{logout.error}</Alert>}
        <Button variant="secondary" onClick={onLogout} busy={logout.busy} class="btn-block">
          {logout.busy ? 'Keluar…' : 'Keluar'}
        </Button>
      </section>
    </main>
  );
}
