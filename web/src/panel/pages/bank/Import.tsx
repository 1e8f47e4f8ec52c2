import { useState } from 'preact/hooks';
import { QuestionView, type ViewQuestion } from '../../../shared/question/QuestionView';
import { Alert, Button, Field, TextField, useAction } from '../../../shared/ui';
import { panelBlob } from '../../api';
import { panelImageSource } from '../../media';
import { Link } from '../../router';
import { detectFormat, FORMAT_LABELS, readImport, saveReady, type ImportFormat, type Preview, type PreviewRow } from './importing';
import { BANK_PATH, TYPE_LABELS } from './types';
import './bank.css';
import './import.css';

type Choice = 'auto' | ImportFormat;

function viewOf(r: PreviewRow): ViewQuestion {
  const q = r.question;
  const choice = q.type === 'single_choice' || q.type === 'multiple_choice' || q.type === 'true_false';
  return {
    type: q.type,
    body: q.body,
    format: q.format === 'rich' ? 'rich' : 'plain',
    options: choice ? q.options.map((o) => o.body) : [],
    image: null,
    images: r.images ?? [],
  };
}

function KeyLine({ row }: { row: PreviewRow }) {
  const q = row.question;
  if (q.type === 'short_answer') return <p class="hint">Jawaban benar: {q.answers.join(' · ') || '—'}</p>;
  if (q.type === 'essay') return <p class="hint">Skor maksimal: {q.max_score}</p>;
  const keys = q.options.map((o, k) => (o.correct ? 'ABCDEF'[k] : '')).filter(Boolean);
  return <p class="hint">Kunci: {keys.join(', ') || '—'}</p>;
}

function RowView({ row }: { row: PreviewRow }) {
  const known = TYPE_LABELS[row.question.type];
  return (
    <li class={row.ok ? 'import-row import-ok' : 'import-row import-failed'} data-row={row.row}>
      <div class="import-row-head">
        <strong>Soal {row.row}</strong>
        {known && <span class="muted"> · {known}</span>}
        <span class={row.ok ? 'import-status ok' : 'import-status failed'}>{row.ok ? 'Siap' : 'Gagal'}</span>
      </div>
      {!row.ok && (
        <ul class="import-errors">
          {row.errors.map((e, k) => (
            <li key={k}>{e}</li>
          ))}
        </ul>
      )}
      {known && row.question.body && <QuestionView question={viewOf(row)} imageSource={panelImageSource} />}
      {row.ok && <KeyLine row={row} />}
    </li>
  );
}

async function downloadTemplate() {
  const blob = await panelBlob('/api/panel/guru/import/template.xlsx');
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = 'template-soal-tavi.xlsx';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// "Impor soal": a file from a spreadsheet, Aiken, GIFT or Moodle XML, its questions previewed as
// students will see them, the refused ones with their reasons, then the ready ones saved.
export function ImportPage() {
  const [file, setFile] = useState<File | null>(null);
  const [choice, setChoice] = useState<Choice>('auto');
  const [detected, setDetected] = useState<ImportFormat | null>(null);
  const [subject, setSubject] = useState('');
  const [className, setClassName] = useState('');
  const [category, setCategory] = useState('');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [progress, setProgress] = useState('');
  const [saved, setSaved] = useState<number | null>(null);
  const reading = useAction();
  const saving = useAction();
  const template = useAction();

  const format = choice === 'auto' ? detected : choice;

  const pick = async (f: File | null) => {
    setFile(f);
    setPreview(null);
    setSaved(null);
    setDetected(f ? await detectFormat(f) : null);
  };

  const read = () =>
    reading.run(async () => {
      if (!file || !format) return;
      setSaved(null);
      setPreview(null);
      try {
        setPreview(await readImport(file, format, { subject, className, category }, setProgress));
      } finally {
        setProgress('');
      }
    });

  const save = () =>
    saving.run(async () => {
      if (!preview) return;
      const n = await saveReady(preview.rows);
      setSaved(n);
      setPreview(null);
    });

  return (
    <section aria-labelledby="page-title" class="bank-page import-page">
      <div class="page-head">
        <h1 id="page-title">Impor soal</h1>
        <div class="btn-row">
          <Button variant="secondary" busy={template.busy} onClick={() => template.run(downloadTemplate)}>
            Unduh template Excel
          </Button>
          <Link class="btn btn-secondary" href={BANK_PATH}>
            <span>Kembali ke bank soal</span>
          </Link>
        </div>
      </div>
      <p class="muted">
        Pilih file soal: Excel dari template TAVI, Aiken, GIFT, atau Moodle XML. Soal yang terbaca ditampilkan dulu; belum ada yang
        disimpan sampai kamu menekan Simpan.
      </p>
      {template.error && <Alert kind="error">{template.error}</Alert>}

      <form
        class="card import-form"
        onSubmit={(e) => {
          e.preventDefault();
          void read();
        }}
      >
        <Field id="import-file" label="File soal">
          <input
            id="import-file"
            type="file"
            accept=".xlsx,.txt,.gift,.xml"
            onChange={(e) => void pick((e.currentTarget as HTMLInputElement).files?.[0] ?? null)}
          />
        </Field>
        <Field
          id="import-format"
          label="Format"
          hint={choice === 'auto' && detected ? `Terdeteksi: ${FORMAT_LABELS[detected]}` : undefined}
        >
          <select id="import-format" value={choice} onChange={(e) => setChoice((e.currentTarget as HTMLSelectElement).value as Choice)}>
            <option value="auto">Otomatis (dari isi file)</option>
            {(Object.keys(FORMAT_LABELS) as ImportFormat[]).map((f) => (
              <option key={f} value={f}>
                {FORMAT_LABELS[f]}
              </option>
            ))}
          </select>
        </Field>
        {format !== 'excel' && (
          <div class="import-target">
            <TextField id="import-subject" label="Mapel" value={subject} onValue={setSubject} hint="Untuk semua soal di file ini." />
            <TextField id="import-class" label="Kelas" value={className} onValue={setClassName} hint="Kosong = semua kelas." />
          </div>
        )}
        <TextField
          id="import-category"
          label="Kategori (folder tujuan)"
          value={category}
          onValue={setCategory}
          hint={format === 'excel' ? 'Kosong = kategori dari kolom Kategori di file.' : 'Kosong = tanpa kategori (Moodle: kategori dari file).'}
        />
        {reading.error && <Alert kind="error">{reading.error}</Alert>}
        <div class="btn-row">
          <Button type="submit" busy={reading.busy} disabled={!file || !format}>
            Baca file
          </Button>
          {progress && <span class="muted">{progress}</span>}
        </div>
      </form>

      {saved !== null && (
        <Alert kind="success">
          {saved} soal tersimpan di bank soal. <Link href={BANK_PATH}>Buka bank soal</Link>
        </Alert>
      )}

      {preview && (
        <div class="import-preview">
          <h2>Pratinjau</h2>
          <p aria-live="polite">
            {preview.read} soal siap disimpan{preview.failed > 0 ? `, ${preview.failed} gagal (lihat alasannya di bawah)` : ''}.
          </p>
          {saving.error && <Alert kind="error">{saving.error}</Alert>}
          <div class="btn-row">
            <Button busy={saving.busy} disabled={preview.read === 0} onClick={() => void save()}>
              Simpan {preview.read} soal
            </Button>
          </div>
          <ol class="import-rows">
            {preview.rows.map((r) => (
              <RowView key={r.row} row={r} />
            ))}
          </ol>
        </div>
      )}
    </section>
  );
}
