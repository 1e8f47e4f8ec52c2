// A student's old-device answers: what the phone a proctor moved the student away from still
// delivered in time. Each is merged into the official answers or ignored, one row or a selection
// per click.

import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { PROCTOR_STUDENTS } from './actions';
import { failureOf, outcomeOf, useServerList, type Outcome } from './decide';
import { clockText, type MergeItem, type StudentRow } from './types';

function mergesPath(students: string, row: StudentRow): string {
  const base = `${students}/${encodeURIComponent(row.participant_no)}/merges`;
  return row.attempt_id > 0 ? `${base}?attempt=${row.attempt_id}` : base;
}

export function MergesDialog({
  row,
  onClose,
  onChanged,
  students = PROCTOR_STUDENTS,
}: {
  row: StudentRow;
  onClose: () => void;
  onChanged: () => void;
  // Where the student's answers live: the proctor's, or a teacher's instant exam's.
  students?: string;
}) {
  const list = useServerList(async () => (await panelApi<{ merges: MergeItem[] }>(mergesPath(students, row))).merges);
  const items = list.data;
  const [picked, setPicked] = useState<number[]>([]);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const decide = useAction();

  useEffect(() => setPicked((p) => p.filter((id) => items?.some((m) => m.id === id))), [items]);

  const send = (ids: number[], merge: boolean) =>
    decide.run(async () => {
      setOutcome(null);
      try {
        const res = await panelApi<{ decided: number }>(mergesPath(students, row), {
          method: 'POST',
          body: { action: merge ? 'gabung' : 'abaikan', ids },
        });
        setOutcome(outcomeOf(merge ? 'digabungkan' : 'diabaikan', ids.length, res.decided));
      } catch (err) {
        setOutcome(failureOf(err));
      }
      onChanged();
      setPicked([]);
      await list.reload();
    });

  return (
    <Dialog open title={`Jawaban perangkat lama: ${row.name}`} onClose={onClose}>
      <p class="muted">
        Jawaban yang dikirim perangkat lama setelah di-reset. Gabungkan bila jawaban itu memang milik siswa; jawaban resmi diganti.
      </p>
      {outcome && <Alert kind={outcome.kind}>{outcome.text}</Alert>}
      {list.error && <Alert kind="error">{list.error}</Alert>}
      {!items && !list.error && <PageLoading />}
      {items && items.length === 0 && <p>Tidak ada jawaban perangkat lama yang menunggu.</p>}
      {items && items.length > 0 && (
        <>
          <ul class="decide-list" aria-label="Jawaban perangkat lama">
            {items.map((m) => (
              <li key={m.id} class="decide-item" data-id={m.id}>
                <input
                  type="checkbox"
                  aria-label={`Pilih soal ${m.number}`}
                  checked={picked.includes(m.id)}
                  onChange={(e) =>
                    setPicked((p) => ((e.currentTarget as HTMLInputElement).checked ? [...p, m.id] : p.filter((id) => id !== m.id)))
                  }
                />
                <div class="decide-body">
                  <strong>Soal {m.number > 0 ? m.number : '—'}</strong>
                  <dl class="decide-values">
                    <dt>Perangkat lama</dt>
                    <dd class="decide-new">{m.old_value}</dd>
                    <dt>Jawaban resmi</dt>
                    <dd>{m.current}</dd>
                  </dl>
                  <span class="hint">Masuk pukul {clockText(m.received_at)}</span>
                </div>
                <div class="decide-buttons">
                  <Button onClick={() => send([m.id], true)} busy={decide.busy} aria-label={`Gabungkan soal ${m.number}`}>
                    Gabungkan
                  </Button>
                  <Button variant="secondary" onClick={() => send([m.id], false)} busy={decide.busy} aria-label={`Abaikan soal ${m.number}`}>
                    Abaikan
                  </Button>
                </div>
              </li>
            ))}
          </ul>
          {picked.length > 0 && (
            <div class="btn-row decide-bulk">
              <Button onClick={() => send(picked, true)} busy={decide.busy}>
                Gabungkan {picked.length} yang dipilih
              </Button>
              <Button variant="secondary" onClick={() => send(picked, false)} busy={decide.busy}>
                Abaikan {picked.length} yang dipilih
              </Button>
            </div>
          )}
        </>
      )}
      <div class="dialog-actions">
        <Button variant="ghost" onClick={onClose}>
          Tutup
        </Button>
      </div>
    </Dialog>
  );
}
