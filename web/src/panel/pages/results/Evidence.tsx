import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, PageLoading, TextField, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { navigate } from '../../router';
import { DownloadButton } from './parts';
import { evidenceHref, type Evidence, type EvidenceAttempt } from './types';
import './results.css';

function when(ms: number | null): string {
  if (ms === null) return '—';
  return new Date(ms).toLocaleString('id-ID', {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

const ATTEMPT_STATUS: Record<EvidenceAttempt['status'], string> = {
  in_progress: 'sedang dikerjakan',
  finished: 'selesai',
  timed_out: 'waktu habis',
};

function AttemptEvidence({ attempt }: { attempt: EvidenceAttempt }) {
  return (
    <section class="card evidence-attempt" aria-label={`Ujian ${attempt.exam_title}`}>
      <h2>{attempt.exam_title}</h2>
      <p class="muted">
        Mulai {when(attempt.started_at)} · batas {when(attempt.ends_at)} · selesai {when(attempt.finished_at)} ·{' '}
        {ATTEMPT_STATUS[attempt.status] ?? attempt.status}
        {attempt.receipt_code && (
          <>
            {' '}
            · resi <strong>{attempt.receipt_code}</strong> ({attempt.receipt_answered ?? 0} soal terjawab, urutan server{' '}
            {attempt.receipt_server_seq ?? 0})
          </>
        )}
      </p>
      <div class="table-scroll">
        <table class="evidence-table">
          <thead>
            <tr>
              <th scope="col">No.</th>
              <th scope="col">Soal</th>
              <th scope="col">Diterima server</th>
              <th scope="col">Jawaban</th>
              <th scope="col">Urutan (perangkat / server)</th>
              <th scope="col">Sesi perangkat</th>
              <th scope="col">Keterangan</th>
            </tr>
          </thead>
          <tbody>
            {attempt.questions.map((q) =>
              q.entries.length === 0 ? (
                <tr key={q.bank_number}>
                  <th scope="row">{q.number}</th>
                  <td>{q.body}</td>
                  <td colSpan={5} class="muted">
                    tidak ada kiriman diterima
                  </td>
                </tr>
              ) : (
                q.entries.map((e, i) => (
                  <tr key={`${q.bank_number}-${i}`} class={e.official ? 'official' : undefined}>
                    {i === 0 && (
                      <>
                        <th scope="row" rowSpan={q.entries.length}>
                          {q.number}
                        </th>
                        <td rowSpan={q.entries.length}>
                          {q.body}
                          <div class="muted">Jawaban resmi: {q.official}</div>
                        </td>
                      </>
                    )}
                    <td>{when(e.received_at)}</td>
                    <td>
                      {e.answer}
                      {e.flagged && <span class="cell-note"> (ragu-ragu)</span>}
                    </td>
                    <td>
                      {e.client_seq} / {e.server_seq}
                    </td>
                    <td>{e.session_version}</td>
                    <td>{e.status}</td>
                  </tr>
                ))
              ),
            )}
          </tbody>
        </table>
      </div>
    </section>
  );
}

// What the server received from one student, for a disputed result: every attempt, every answer
// that reached the server with what became of it, and every log entry about the student. The
// number lives in the address, so the page can be reloaded or shared.
export function EvidencePage({ participantNo }: { participantNo: string }) {
  const [number, setNumber] = useState(participantNo);
  const [evidence, setEvidence] = useState<Evidence | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setEvidence(null);
      if (!participantNo) return;
      setEvidence(await panelApi<Evidence>(`/api/panel/admin/evidence?student=${encodeURIComponent(participantNo)}`));
    });
  useEffect(() => {
    setNumber(participantNo);
    reload();
  }, [participantNo]);

  return (
    <section aria-labelledby="page-title" class="results-page">
      <div class="page-head">
        <h1 id="page-title">Bukti jawaban siswa</h1>
        {evidence && (
          <DownloadButton
            path={`/api/panel/admin/evidence.xlsx?student=${encodeURIComponent(evidence.participant_no)}`}
            name="bukti.xlsx"
          >
            Unduh Excel
          </DownloadButton>
        )}
        {evidence && (
          <Button variant="secondary" class="no-print" onClick={() => window.print()}>
            Cetak
          </Button>
        )}
      </div>
      <p class="muted no-print">
        Saat siswa merasa sudah menjawab: semua jawaban yang benar-benar sampai ke server, kapan sampainya, dari sesi perangkat
        mana, dan apa yang terjadi padanya.
      </p>
      <form
        class="evidence-search no-print"
        onSubmit={(e) => {
          e.preventDefault();
          navigate(evidenceHref(number.trim()));
        }}
      >
        <TextField id="evidence-no" label="Nomor peserta" value={number} onValue={setNumber} autoComplete="off" />
        <Button type="submit" busy={load.busy}>
          Tampilkan
        </Button>
      </form>
      {load.error && <Alert kind="error">{load.error}</Alert>}
      {participantNo && !load.error && !evidence && <PageLoading />}
      {evidence && (
        <>
          <p>
            <strong>{evidence.name}</strong> · {evidence.participant_no} · kelas {evidence.class_name || '—'} · ruang{' '}
            {evidence.room_name || '—'}
          </p>
          {evidence.attempts.length === 0 && <Alert kind="info">Siswa ini belum pernah memulai ujian.</Alert>}
          {evidence.attempts.map((a) => (
            <AttemptEvidence key={a.id} attempt={a} />
          ))}
          <section class="card">
            <h2>Catatan aktivitas</h2>
            {evidence.activity.length === 0 ? (
              <p class="muted">Tidak ada catatan tentang siswa ini.</p>
            ) : (
              <div class="table-scroll">
                <table>
                  <thead>
                    <tr>
                      <th scope="col">Waktu</th>
                      <th scope="col">Oleh</th>
                      <th scope="col">Kegiatan</th>
                      <th scope="col">Rincian</th>
                    </tr>
                  </thead>
                  <tbody>
                    {evidence.activity.map((e) => (
                      <tr key={e.id}>
                        <td>{when(e.created_at)}</td>
                        <td>{e.actor}</td>
                        <td>{e.action}</td>
                        <td>
                          <code>{e.detail}</code>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </section>
        </>
      )}
    </section>
  );
}
