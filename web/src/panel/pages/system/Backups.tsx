import { useEffect, useState } from 'preact/hooks';
import { messageOf } from '../../../shared/api';
import { Alert, Button, Dialog, Field, PageLoading, useAction } from '../../../shared/ui';
import { panelApi, panelBlob } from '../../api';
import { ConfirmBox, LoadError } from '../parts';
import { formatBytes, formatTime, KIND_LABELS, type BackupInfo, type BackupList, type BackupSettings } from './types';
import './system.css';

// The backups of the data folder: when the last scheduled one ran and whether it worked, a backup
// now, the schedule, and each archive to download or delete.
export function BackupsPage() {
  const [data, setData] = useState<BackupList | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [removing, setRemoving] = useState<BackupInfo | null>(null);
  const load = useAction();
  const create = useAction();

  const reload = () =>
    load.run(async () => {
      setData(await panelApi<BackupList>('/api/panel/admin/backups'));
    });
  useEffect(() => {
    reload();
  }, []);

  if (!data) {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">Backup</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={reload} /> : <PageLoading />}
      </section>
    );
  }

  const backupNow = () => {
    setDone(null);
    create.run(async () => {
      const res = await panelApi<{ backup: BackupInfo }>('/api/panel/admin/backups', { method: 'POST' });
      await reload();
      setDone(`Backup selesai: ${res.backup.name} (${formatBytes(res.backup.size)}).`);
    });
  };

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Backup</h1>
        <Button onClick={backupNow} busy={create.busy}>
          {create.busy ? 'Membuat backup…' : 'Backup sekarang'}
        </Button>
      </div>
      <p class="muted">
        Backup berisi database dan semua gambar soal. Simpan juga satu salinan di luar komputer ini (flashdisk atau komputer
        lain). Folder backup di server: <code>{data.dir}</code>
      </p>
      {create.error && <Alert kind="error">{create.error}</Alert>}
      {done && <Alert kind="success">{done}</Alert>}
      <div class="settings-grid">
        <div class="card">
          <h2>Daftar backup</h2>
          <BackupTable backups={data.backups} onDelete={(b) => setRemoving(b)} />
        </div>
        <div class="side-stack">
          <ScheduleStatus data={data} />
          <ScheduleForm
            current={data.settings}
            intervals={data.intervals}
            onSaved={() => {
              setDone(null);
              reload();
            }}
          />
        </div>
      </div>
      <Dialog open={removing !== null} title="Hapus backup?" onClose={() => setRemoving(null)}>
        {removing && (
          <ConfirmBox
            danger
            confirmLabel="Hapus backup"
            onCancel={() => setRemoving(null)}
            onConfirm={async () => {
              await panelApi(`/api/panel/admin/backups/${encodeURIComponent(removing.name)}`, { method: 'DELETE' });
              const name = removing.name;
              setRemoving(null);
              await reload();
              setDone(`Backup ${name} dihapus.`);
            }}
          >
            <p>
              File <code>{removing.name}</code> ({formatBytes(removing.size)}) akan dihapus dari server. Ini tidak bisa
              dibatalkan.
            </p>
          </ConfirmBox>
        )}
      </Dialog>
    </section>
  );
}

function BackupTable({ backups, onDelete }: { backups: BackupInfo[]; onDelete: (b: BackupInfo) => void }) {
  if (backups.length === 0) return <p class="muted">Belum ada backup.</p>;
  return (
    <table class="data-table backup-table">
      <thead>
        <tr>
          <th scope="col">Waktu</th>
          <th scope="col">Jenis</th>
          <th scope="col">Ukuran</th>
          <th scope="col">
            <span class="visually-hidden">Tindakan</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {backups.map((b) => (
          <tr key={b.name}>
            <td>
              {formatTime(b.created_at)}
              <div class="hint file-name">{b.name}</div>
            </td>
            <td>
              <span class={'tag ' + (b.kind === 'otomatis' ? 'tag-off' : 'tag-ok')}>{KIND_LABELS[b.kind] ?? b.kind}</span>
            </td>
            <td>{formatBytes(b.size)}</td>
            <td class="actions">
              <DownloadButton backup={b} />
              <Button variant="danger" onClick={() => onDelete(b)} aria-label={`Hapus ${b.name}`}>
                Hapus
              </Button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// The archive comes through the logged-in request (the panel's login is no cookie) and is handed
// to the browser as a file of its own name.
function DownloadButton({ backup }: { backup: BackupInfo }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const download = async () => {
    setBusy(true);
    setError(null);
    try {
      const blob = await panelBlob(`/api/panel/admin/backups/${encodeURIComponent(backup.name)}`);
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = backup.name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Button variant="secondary" onClick={download} busy={busy} aria-label={`Unduh ${backup.name}`}>
        Unduh
      </Button>
      {error && <Alert kind="error">{error}</Alert>}
    </>
  );
}

function ScheduleStatus({ data }: { data: BackupList }) {
  const { status, settings } = data;
  const failed = status.last_error !== '' && status.last_try_at > status.last_ok_at;
  return (
    <div class="card" aria-label="Status backup otomatis">
      <h2>Backup otomatis</h2>
      {failed && (
        <Alert kind="error">
          Backup otomatis terakhir gagal ({formatTime(status.last_try_at)}): {status.last_error}
        </Alert>
      )}
      <dl class="summary">
        <dt>Terakhir berhasil</dt>
        <dd>{status.last_ok_at > 0 ? formatTime(status.last_ok_at) : 'belum pernah'}</dd>
        <dt>Berikutnya</dt>
        <dd>{settings.interval_hours === 0 || status.next_at === 0 ? 'mati' : formatTime(status.next_at)}</dd>
      </dl>
    </div>
  );
}

function intervalLabel(hours: number): string {
  if (hours === 0) return 'Mati';
  if (hours === 24) return 'Sekali sehari';
  return `Setiap ${hours} jam`;
}

function ScheduleForm({
  current,
  intervals,
  onSaved,
}: {
  current: BackupSettings;
  intervals: number[];
  onSaved: () => void;
}) {
  const [interval, setIntervalHours] = useState(String(current.interval_hours));
  const [keep, setKeep] = useState(String(current.keep));
  const [saved, setSaved] = useState(false);
  const save = useAction();
  const onSubmit = (e: Event) => {
    e.preventDefault();
    setSaved(false);
    save.run(async () => {
      // A keep that is no whole number goes as it is typed and comes back with the server's message.
      const keepValue = /^\d+$/.test(keep.trim()) ? Number(keep.trim()) : -1;
      await panelApi<{ settings: BackupSettings }>('/api/panel/admin/backups/settings', {
        method: 'PUT',
        body: { interval_hours: Number(interval), keep: keepValue },
      });
      setSaved(true);
      onSaved();
    });
  };
  return (
    <form class="card" onSubmit={onSubmit} noValidate aria-label="Jadwal backup">
      <h2>Jadwal</h2>
      <Field id="backup-interval" label="Backup otomatis">
        <select id="backup-interval" value={interval} onChange={(e) => setIntervalHours((e.currentTarget as HTMLSelectElement).value)}>
          {intervals.map((h) => (
            <option key={h} value={String(h)}>
              {intervalLabel(h)}
            </option>
          ))}
        </select>
      </Field>
      <Field id="backup-keep" label="Backup otomatis yang disimpan" hint="1 sampai 100. Yang lebih lama dihapus otomatis; backup manual tidak pernah.">
        <input
          id="backup-keep"
          type="number"
          min={1}
          max={100}
          inputMode="numeric"
          value={keep}
          onInput={(e) => setKeep((e.currentTarget as HTMLInputElement).value)}
        />
      </Field>
      {save.error && <Alert kind="error">{save.error}</Alert>}
      {saved && <Alert kind="success">Jadwal tersimpan.</Alert>}
      <Button type="submit" busy={save.busy}>
        {save.busy ? 'Menyimpan…' : 'Simpan jadwal'}
      </Button>
    </form>
  );
}
