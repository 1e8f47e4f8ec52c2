import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, PageLoading } from '../../shared/ui';
import { attemptKey, metaDelete, metaGet, metaPut } from '../db';
import { storageChecked } from '../main-state';
import type { KeptAttempt, StudentSession } from '../types';
import { WaitingRoom } from './WaitingRoom';

// The exam screen brings the question renderer (formulas and all), the largest part of the
// client. The login page goes without it; it is fetched as soon as a student is in, so it is on
// the device while the student waits for the token and the paper then opens without the network.
type ExamModule = typeof import('./Exam');
let examModule: Promise<ExamModule> | null = null;

function loadExamModule(): Promise<ExamModule> {
  examModule ??= import('./Exam').catch((err: unknown) => {
    examModule = null;
    throw err;
  });
  return examModule;
}

function useExamModule(): { module: ExamModule | null; failed: boolean; retry: () => void } {
  const [module, setModule] = useState<ExamModule | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setFailed(false);
    loadExamModule()
      .then((m) => live && setModule(() => m))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [attempt]);
  return { module, failed, retry: () => setAttempt((n) => n + 1) };
}

// A logged-in student: the attempt this device was working on reopens from the device database
// (even without the server); otherwise the waiting room.
export function Home({ session }: { session: StudentSession }) {
  const no = session.student.participant_no;
  const [kept, setKept] = useState<KeptAttempt | null | undefined>(undefined);
  const exam = useExamModule();

  useEffect(() => {
    let live = true;
    storageChecked
      .then(() => metaGet<KeptAttempt>(attemptKey(no)))
      .catch(() => undefined)
      .then((value) => {
        if (live) setKept(value && value.attempt ? value : null);
      });
    return () => {
      live = false;
    };
  }, [no]);

  if (kept === undefined) return <PageLoading />;
  if (kept) {
    if (!exam.module) {
      if (!exam.failed) return <PageLoading />;
      return (
        <div class="exam-load-failed">
          <Alert kind="error">Halaman soal belum termuat. Periksa jaringan, lalu coba lagi. Jawabanmu tetap tersimpan di perangkat ini.</Alert>
          <Button onClick={exam.retry}>Coba lagi</Button>
        </div>
      );
    }
    const { ExamScreen } = exam.module;
    return (
      <ExamScreen
        key={kept.attempt.id}
        student={session.student}
        kept={kept}
        onDone={() => {
          metaDelete(attemptKey(no)).catch(() => {});
          setKept(null);
        }}
      />
    );
  }
  return (
    <WaitingRoom
      session={session}
      onStart={(next) => {
        metaPut(attemptKey(no), next).catch(() => {});
        setKept(next);
      }}
    />
  );
}
