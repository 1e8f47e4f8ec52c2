import { useEffect, useRef, useState } from 'preact/hooks';
import { messageOf } from '../../../shared/api';
import { Alert, PageLoading } from '../../../shared/ui';
import { panelApi } from '../../api';
import { LoadError } from '../parts';
import { formatBytes, formatTime, type BackupList, type HealthPoint, type HealthResponse } from './types';
import './system.css';

const HOUR_MS = 3_600_000;
// Under this much free space on the data folder's disk the page warns: a school year's backups
// and the write-ahead log of an exam day need room.
const DISK_WARN_BYTES = 2_000_000_000;

interface State {
  latest: HealthResponse;
  points: HealthPoint[];
}

// The server's health at a glance during an exam: processor, memory, disk, students online, how
// fast answers are saved, and the last backup; with charts of the last hour. New points are
// fetched every 5 seconds.
export function HealthPage() {
  const [state, setState] = useState<State | null>(null);
  const [backups, setBackups] = useState<BackupList | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const since = useRef(0);

  useEffect(() => {
    let cancelled = false;
    let timer: number | undefined;
    const tick = async () => {
      try {
        const res = await panelApi<HealthResponse>('/api/panel/admin/health?since=' + since.current);
        if (cancelled) return;
        setState((prev) => {
          const cutoff = res.system.at - HOUR_MS;
          const points = [...(prev?.points ?? []), ...res.points].filter((p) => p.at >= cutoff);
          return { latest: res, points };
        });
        if (res.points.length > 0) since.current = res.points[res.points.length - 1].at;
        setError(null);
      } catch (err) {
        if (!cancelled) setError(messageOf(err));
      }
      if (!cancelled) timer = window.setTimeout(tick, 5000);
    };
    tick();
    panelApi<BackupList>('/api/panel/admin/backups')
      .then((b) => !cancelled && setBackups(b))
      .catch(() => undefined);
    return () => {
      cancelled = true;
      window.clearTimeout(timer);
    };
  }, [attempt]);

  if (!state) {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">Kesehatan server</h1>
        {error ? <LoadError message={error} onRetry={() => setAttempt((n) => n + 1)} /> : <PageLoading />}
      </section>
    );
  }

  const { latest, points } = state;
  const s = latest.system;
  const memUsed = s.mem_total !== null && s.mem_available !== null && s.mem_total > 0 ? s.mem_total - s.mem_available : null;
  const diskLow = s.disk_free !== null && s.disk_free < DISK_WARN_BYTES;
  const lastBackupFailed =
    backups !== null && backups.status.last_error !== '' && backups.status.last_try_at > backups.status.last_ok_at;

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Kesehatan server</h1>
        <span class="muted">
          Diperbarui {formatTime(s.at)} · TAVI {latest.version} · {s.platform}
        </span>
      </div>
      {error && <Alert kind="warning">Data terbaru belum bisa diambil: {error}</Alert>}
      {diskLow && (
        <Alert kind="warning">
          Sisa ruang disk folder data tinggal {formatBytes(s.disk_free ?? 0)}. Hapus backup lama (setelah disalin ke tempat lain)
          atau file lain yang tidak perlu.
        </Alert>
      )}
      {lastBackupFailed && backups && <Alert kind="error">Backup otomatis terakhir gagal: {backups.status.last_error}</Alert>}
      <div class="health-tiles">
        <Tile label="Prosesor komputer" value={percent(s.cpu_percent)} note={`TAVI ${percent(s.tavi_cpu)} · ${s.cores} inti`} />
        <Tile
          label="Memori"
          value={memUsed !== null && s.mem_total ? percent(Math.round((memUsed / s.mem_total) * 1000) / 10) : '–'}
          note={`TAVI ${formatBytes(s.tavi_mem)}${s.mem_total ? ' dari ' + formatBytes(s.mem_total) : ''}`}
        />
        <Tile
          label="Disk folder data"
          value={s.disk_free !== null ? formatBytes(s.disk_free) + ' bebas' : '–'}
          note={`Database ${formatBytes(s.db_bytes)}`}
          warn={diskLow}
        />
        <Tile label="Siswa online" value={String(latest.online)} note="kontak dalam 90 detik terakhir" />
        <Tile
          label="Jawaban tersimpan"
          value={`${latest.saves.count} / menit`}
          note={latest.saves.count > 0 ? `95% selesai dalam ${ms(latest.saves.p95_ms)}` : 'belum ada dalam semenit terakhir'}
        />
        <Tile
          label="Backup terakhir"
          value={backups ? (backups.status.last_ok_at > 0 ? formatTime(backups.status.last_ok_at) : 'belum pernah') : '…'}
          note={backups ? (lastBackupFailed ? 'percobaan terakhir gagal' : backups.backups.length + ' file backup') : ''}
          warn={lastBackupFailed}
        />
      </div>
      <div class="health-charts">
        <Chart title="Prosesor (%)" points={points} series={[{ label: 'Komputer', pick: (p) => p.cpu }, { label: 'TAVI', pick: (p) => p.tavi_cpu }]} max={100} />
        <Chart title="Memori terpakai (%)" points={points} series={[{ label: 'Memori', pick: (p) => p.mem }]} max={100} />
        <Chart title="Siswa online" points={points} series={[{ label: 'Online', pick: (p) => p.online }]} />
        <Chart title="Waktu simpan jawaban, p95 (ms)" points={points} series={[{ label: 'p95', pick: (p) => p.p95_ms }]} />
      </div>
      <p class="muted">
        Server menyala {uptime(s.uptime_sec)} · {s.threads} thread
      </p>
    </section>
  );
}

function percent(v: number | null): string {
  return v === null ? '–' : v.toLocaleString('id-ID', { maximumFractionDigits: 1 }) + '%';
}

function ms(v: number): string {
  return v.toLocaleString('id-ID', { maximumFractionDigits: 1 }) + ' ms';
}

function uptime(sec: number): string {
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  return h > 0 ? `${h} jam ${m} menit` : `${m} menit`;
}

function Tile({ label, value, note, warn }: { label: string; value: string; note: string; warn?: boolean }) {
  return (
    <div class={'card health-tile' + (warn ? ' health-warn' : '')}>
      <div class="health-label">{label}</div>
      <div class="health-value">{value}</div>
      <div class="hint">{note}</div>
    </div>
  );
}

interface Series {
  label: string;
  pick: (p: HealthPoint) => number | null;
}

// A line chart of the last hour: gaps where a value is missing.
function Chart({ title, points, series, max }: { title: string; points: HealthPoint[]; series: Series[]; max?: number }) {
  const W = 600;
  const H = 140;
  const end = points.length > 0 ? points[points.length - 1].at : 0;
  const start = end - HOUR_MS;
  let top = max ?? 0;
  if (max === undefined) {
    for (const p of points) for (const s of series) top = Math.max(top, s.pick(p) ?? 0);
    top = top > 0 ? top * 1.1 : 1;
  }
  const x = (at: number) => ((at - start) / HOUR_MS) * W;
  const y = (v: number) => H - (Math.min(v, top) / top) * H;
  const paths = series.map((s) => {
    let d = '';
    let pen = false;
    for (const p of points) {
      const v = s.pick(p);
      if (v === null) {
        pen = false;
        continue;
      }
      d += `${pen ? 'L' : 'M'}${x(p.at).toFixed(1)},${y(v).toFixed(1)}`;
      pen = true;
    }
    return d;
  });
  const last = points.length > 0 ? series.map((s) => s.pick(points[points.length - 1])) : [];
  return (
    <figure class="card health-chart">
      <figcaption>
        {title}
        <span class="chart-legend">
          {series.map((s, i) => (
            <span key={s.label} class={`legend legend-${i}`}>
              {s.label}: {last[i] === null || last[i] === undefined ? '–' : last[i]!.toLocaleString('id-ID', { maximumFractionDigits: 1 })}
            </span>
          ))}
        </span>
      </figcaption>
      <svg viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={`${title}, satu jam terakhir`}>
        <line class="chart-axis" x1="0" y1={H} x2={W} y2={H} />
        {paths.map((d, i) => d && <path key={i} class={`chart-line line-${i}`} d={d} />)}
      </svg>
      <div class="chart-scale hint">
        <span>1 jam lalu</span>
        <span>maks. {Math.round(top).toLocaleString('id-ID')}</span>
        <span>sekarang</span>
      </div>
    </figure>
  );
}
