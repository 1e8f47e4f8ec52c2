import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert } from '../../../shared/ui';
import { panelApi } from '../../api';

const POLL_MS = 3000;

// Finished attempts still waiting to be regraded after a key change. The background job works
// them off within seconds: while any wait the count is asked again, and `onSettled` runs once the
// queue is empty, so the page can reload the figures the regrade changed.
export function useRegradePending(onSettled: () => void): number {
  const [pending, setPending] = useState(0);
  const settled = useRef(onSettled);
  settled.current = onSettled;
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let last = 0;
    const ask = () =>
      panelApi<{ pending: number }>('/api/panel/guru/regrade')
        .then((res) => {
          if (!live) return;
          setPending(res.pending);
          if (res.pending > 0) timer = setTimeout(ask, POLL_MS);
          else if (last > 0) settled.current();
          last = res.pending;
        })
        .catch(() => {
          // Only a courtesy: a failed ask leaves the notice as it was and tries again while it shows.
          if (live && last > 0) timer = setTimeout(ask, POLL_MS);
        });
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  return pending;
}

export function RegradeNotice({ pending }: { pending: number }) {
  if (pending <= 0) return null;
  return (
    <Alert kind="info">
      Kunci jawaban baru saja diubah: {pending} pengerjaan sedang dinilai ulang. Angka di halaman ini diperbarui sendiri
      setelah selesai.
    </Alert>
  );
}

// How many of a question's answers have a teacher's score, as a bar and in words.
export function Progress({ graded, answered }: { graded: number; answered: number }) {
  const share = answered > 0 ? Math.round((graded / answered) * 100) : 0;
  return (
    <div class="essay-progress">
      <span class="essay-bar" aria-hidden="true">
        <span style={{ width: `${share}%` }} />
      </span>
      <span class="essay-count">
        {graded} dari {answered} dinilai
      </span>
    </div>
  );
}
