import { useEffect, useState } from 'preact/hooks';
import { PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link } from '../../router';
import { folderName } from './folders';
import { BANK_PATH, formatPoints, PACKAGE_EDITOR_PATH, type PackageList } from './types';
import './bank.css';
import { LoadError } from '../parts';

export function formatWhen(ms: number): string {
  return new Date(ms).toLocaleString('id-ID', { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}


// The packages of all teachers: an exam is built from one of these.
export function PackagesPage() {
  const [list, setList] = useState<PackageList | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setList(await panelApi<PackageList>('/api/panel/guru/packages'));
    });
  useEffect(() => {
    reload();
  }, []);

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Paket soal</h1>
        <div class="btn-row">
          <Link class="btn btn-secondary" href={BANK_PATH}>
            <span>Bank soal</span>
          </Link>
          <Link class="btn btn-primary" href={PACKAGE_EDITOR_PATH}>
            <span>Paket baru</span>
          </Link>
        </div>
      </div>
      <p class="muted">
        Paket adalah susunan soal dari bank soal beserta bobotnya. Ujian dibuat dari paket; setelah siswa mulai mengerjakan, paketnya
        terkunci.
      </p>
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={() => reload()} />}
      {!list && !load.error && <PageLoading />}
      {list && list.packages.length === 0 && (
        <div class="card empty">
          <p>Belum ada paket soal. Buat paket dengan tombol Paket baru, lalu pilih soal dari bank soal.</p>
        </div>
      )}
      {list && list.packages.length > 0 && (
        <table class="data-table package-table">
          <thead>
            <tr>
              <th scope="col">Paket</th>
              <th scope="col">Mapel</th>
              <th scope="col">Kelas</th>
              <th scope="col">Isi</th>
              <th scope="col">Pembuat</th>
              <th scope="col">Dipakai ujian</th>
              <th scope="col">Diubah</th>
            </tr>
          </thead>
          <tbody>
            {list.packages.map((p) => (
              <tr key={p.id} data-package={p.name}>
                <td data-label="Paket">
                  <Link href={`${PACKAGE_EDITOR_PATH}?id=${p.id}`}>{p.name}</Link>
                  {p.locked && <span class="tag tag-lock">Terkunci</span>}
                </td>
                <td data-label="Mapel">{p.subject || <span class="muted">–</span>}</td>
                <td data-label="Kelas">{folderName('class_name', p.class_name)}</td>
                <td data-label="Isi" class="num">
                  {p.questions} soal · {formatPoints(p.total_points)} poin
                </td>
                <td data-label="Pembuat">
                  {p.created_by}
                  {p.created_by === list.me && <span class="tag tag-me">saya</span>}
                </td>
                <td data-label="Dipakai ujian">{p.exams.length > 0 ? p.exams.join(', ') : <span class="muted">–</span>}</td>
                <td data-label="Diubah" class="num">
                  {formatWhen(p.updated_at)}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
