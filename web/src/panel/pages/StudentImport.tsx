import { useState } from 'preact/hooks';
import { Alert, Button, useAction } from '../../shared/ui';
import { panelApi, panelDownload } from '../api';
import { Link } from '../router';
import './accounts.css';

export const STUDENT_IMPORT_PATH = '/panel/siswa/import';

interface PreviewStudent {
  participant_no: string;
  name: string;
  class_name: string;
  room: string;
  password: string;
}

interface PreviewRow {
  row: number;
  ok: boolean;
  existing: boolean;
  old_class?: string;
  errors: string[];
  student: PreviewStudent;
}

interface Preview {
  rows: PreviewRow[];
  new: number;
  updated: number;
  failed: number;
  moved: number;
}

// Students from a spreadsheet: the template, an upload that only reads the file (new, updated
// and refused rows with their reasons), and the save of the rows that were read.
export function StudentImportPage() {
  const [file, setFile] = useState<File | null>(null);
  const [simulation, setSimulation] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [onlyMoved, setOnlyMoved] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const download = useAction();
  const read = useAction();
  const save = useAction();

  const readFile = (f: File | null, sim: boolean) => {
    setPreview(null);
    setSaved(null);
    if (!f) return;
    read.run(async () => {
      const res = await panelApi<Preview>('/api/panel/admin/students/import/preview' + (sim ? '?simulation=1' : ''), {
        method: 'POST',
        raw: f,
      });
      setPreview(res);
    });
  };

  const ready = preview ? preview.rows.filter((r) => r.ok) : [];
  const shown = preview ? preview.rows.filter((r) => !onlyMoved || (r.ok && r.existing && r.old_class !== r.student.class_name)) : [];

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Import siswa dari Excel</h1>
        <Link class="btn btn-secondary" href="/panel/siswa">
          <span>Kembali ke Siswa</span>
        </Link>
      </div>
      <ol class="steps">
        <li>
          Unduh template, isi satu baris per siswa (atau ubah file Data siswa yang diunduh dari halaman Siswa).{' '}
          <Button
            variant="secondary"
            busy={download.busy}
            onClick={() =>
              download.run(() => panelDownload('/api/panel/admin/students/template.xlsx', 'template-siswa-tavi.xlsx'))
            }
          >
            Unduh template
          </Button>
        </li>
        <li>
          <label for="import-file">Pilih file Excel (.xlsx)</label>{' '}
          <input
            id="import-file"
            type="file"
            accept=".xlsx,application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
            onChange={(e) => {
              const f = (e.currentTarget as HTMLInputElement).files?.[0] ?? null;
              setFile(f);
              readFile(f, simulation);
            }}
          />
        </li>
        <li>
          <label>
            <input
              type="checkbox"
              checked={simulation}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setSimulation(on);
                readFile(file, on);
              }}
            />{' '}
            Akun simulasi (untuk ujian gladi; nomor peserta harus berbeda dari siswa sungguhan)
          </label>
        </li>
      </ol>
      {download.error && <Alert kind="error">{download.error}</Alert>}
      {read.busy && <p aria-live="polite">Membaca file…</p>}
      {read.error && <Alert kind="error">{read.error}</Alert>}
      {saved && <Alert kind="success">{saved}</Alert>}
      {preview && (
        <>
          <p aria-live="polite" class="import-counts">
            <strong>{preview.new}</strong> baru · <strong>{preview.updated}</strong> diperbarui (<strong>{preview.moved}</strong> pindah
            kelas) · <strong>{preview.failed}</strong> gagal
          </p>
          {preview.failed > 0 && (
            <Alert kind="warning">Baris yang gagal tidak ikut disimpan. Perbaiki di Excel lalu pilih file lagi, atau simpan yang terbaca saja.</Alert>
          )}
          <div class="toolbar">
            <label>
              <input type="checkbox" checked={onlyMoved} onChange={(e) => setOnlyMoved((e.currentTarget as HTMLInputElement).checked)} /> Hanya
              yang pindah kelas
            </label>
            <Button
              busy={save.busy}
              disabled={ready.length === 0 || saved !== null}
              onClick={() =>
                save.run(async () => {
                  const res = await panelApi<{ created: number; updated: number }>('/api/panel/admin/students/import', {
                    body: { students: ready.map((r) => r.student), simulation },
                  });
                  setSaved(`Tersimpan: ${res.created} siswa baru, ${res.updated} diperbarui.`);
                })
              }
            >
              Simpan {ready.length} siswa
            </Button>
          </div>
          {save.error && <Alert kind="error">{save.error}</Alert>}
          <table class="data-table import-table">
            <thead>
              <tr>
                <th scope="col">Baris</th>
                <th scope="col">No. peserta</th>
                <th scope="col">Nama</th>
                <th scope="col">Kelas</th>
                <th scope="col">Ruang</th>
                <th scope="col">Status</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((r) => (
                <tr key={r.row} data-row={r.row} class={r.ok ? '' : 'failed'}>
                  <td data-label="Baris">{r.row}</td>
                  <td data-label="No. peserta">
                    <code>{r.student.participant_no}</code>
                  </td>
                  <td data-label="Nama">{r.student.name}</td>
                  <td data-label="Kelas">{r.student.class_name}</td>
                  <td data-label="Ruang">{r.student.room}</td>
                  <td data-label="Status">
                    {!r.ok && <span class="tag tag-off">gagal: {r.errors.join(' ')}</span>}
                    {r.ok && !r.existing && <span class="tag tag-ok">baru</span>}
                    {r.ok && r.existing && (
                      <span class="tag tag-me">
                        diperbarui{r.old_class && r.old_class !== r.student.class_name ? `: ${r.old_class} → ${r.student.class_name}` : ''}
                      </span>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}
