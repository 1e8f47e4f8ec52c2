import { useEffect, useState } from 'preact/hooks';
import { PageLoading } from '../../shared/ui';
import { attemptKey, metaDelete, metaGet, metaPut } from '../db';
import { storageChecked } from '../main-state';
import type { KeptAttempt, StudentSession } from '../types';
import { ExamScreen } from './Exam';
import { WaitingRoom } from './WaitingRoom';

// A logged-in student: the attempt this device was working on reopens from the device database
// (even without the server); otherwise the waiting room.
export function Home({ session }: { session: StudentSession }) {
  const no = session.student.participant_no;
  const [kept, setKept] = useState<KeptAttempt | null | undefined>(undefined);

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
