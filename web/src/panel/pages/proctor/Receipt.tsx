// The receipt lookup: a student shows or reads out the code their exam ended with, and the proctor
// sees whose it is and what it says. Codes are typed as they are read ("abcd efgh" is ABCD-EFGH).

import { useState } from 'preact/hooks';
import { Alert, Button, TextField, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { clockText, normalReceipt, STATUS_LABELS, type ReceiptInfo } from './types';
import './proctor.css';

export function ReceiptPage() {
  const [typed, setTyped] = useState('');
  const [found, setFound] = useState<ReceiptInfo | null>(null);
  const lookup = useAction();

  const submit = (e: Event) => {
    e.preventDefault();
    const code = normalReceipt(typed);
    setFound(null);
    lookup.run(async () => {
      if (code === '') {
        lookup.setError('Isi kode resi yang tertulis di layar siswa.');
        return;
      }
      const res = await panelApi<{ receipt: ReceiptInfo }>(`/api/panel/proktor/receipts/${encodeURIComponent(code)}`);
      setFound(res.receipt);
    });
  };

  return (
    <section aria-labelledby="page-title" class="receipt-page">
      <h1 id="page-title">Cek resi</h1>
      <p class="muted">Ketik kode resi seperti yang dibacakan siswa; huruf besar/kecil, spasi dan tanda hubung tidak berpengaruh.</p>
      <form class="card receipt-form" onSubmit={submit}>
        <TextField
          id="receipt-code"
          label="Kode resi"
          value={typed}
          onValue={setTyped}
          autoComplete="off"
          autocapitalize="characters"
          spellcheck={false}
          placeholder="ABCD-EFGH"
        />
        <Button type="submit" busy={lookup.busy}>
          Cari
        </Button>
      </form>
      {lookup.error && <Alert kind="error">{lookup.error}</Alert>}
      {found && (
        <article class="card receipt-found" aria-label={`Resi ${found.code}`}>
          <p class="token-label">Resi {found.code}</p>
          <h2>{found.name}</h2>
          <dl class="summary">
            <dt>No. peserta</dt>
            <dd>{found.participant_no}</dd>
            <dt>Kelas</dt>
            <dd>{found.class_name}</dd>
            <dt>Ujian</dt>
            <dd>{found.exam_title}</dd>
            <dt>Status</dt>
            <dd>{STATUS_LABELS[found.status] ?? found.status}</dd>
            <dt>Selesai</dt>
            <dd>
              {new Date(found.finished_at).toLocaleDateString('id-ID', { day: 'numeric', month: 'long', year: 'numeric' })}, pukul{' '}
              {clockText(found.finished_at)}
            </dd>
            <dt>Terjawab</dt>
            <dd>
              {found.answered} dari {found.total} soal
            </dd>
          </dl>
        </article>
      )}
    </section>
  );
}
