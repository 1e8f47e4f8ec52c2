import { useEffect, useState } from 'preact/hooks';
import { messageOf } from '../../shared/api';
import { Alert, PageLoading } from '../../shared/ui';
import { panelApi } from '../api';
import type { RoomSummary } from './proctor/types';

export const OVERVIEW_PATH = '/panel/pantauan';

// How often the page asks again while it is in view; the server computes the summary at most once
// per interval for every watching page together.
const REFRESH_MS = 5000;

// The school overview counts each room as the proctor's monitor does.
type RoomCounts = RoomSummary;

interface Overview {
  at: number;
  all: RoomCounts;
  rooms: RoomCounts[];
}

const COLUMNS: { key: keyof RoomCounts; label: string; warn?: boolean }[] = [
  { key: 'total', label: 'Peserta' },
  { key: 'present', label: 'Hadir' },
  { key: 'working', label: 'Mengerjakan' },
  { key: 'problem', label: 'Bermasalah', warn: true },
  { key: 'unsynced', label: 'Belum terkirim', warn: true },
  { key: 'late', label: 'Jawaban terlambat', warn: true },
  { key: 'finished', label: 'Selesai' },
  { key: 'absent', label: 'Belum hadir' },
];

const clock = (ms: number) =>
  new Date(ms).toLocaleTimeString('id-ID', { hour: '2-digit', minute: '2-digit', second: '2-digit' }).replace(/:/g, '.');

// The administrator sees every room of the day at once, read only: what the proctors' monitors
// count, room by room. Acting on a student stays with the room's proctor.
export function OverviewPage() {
  const [data, setData] = useState<Overview | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let timer = 0;
    const load = async () => {
      window.clearTimeout(timer);
      try {
        const res = await panelApi<Overview>('/api/panel/admin/overview');
        if (!live) return;
        setData(res);
        setError(null);
      } catch (err) {
        if (live) setError(messageOf(err));
      }
      // A hidden tab asks nothing; it catches up as soon as it is shown again.
      if (live && !document.hidden) timer = window.setTimeout(load, REFRESH_MS);
    };
    const wake = () => {
      if (!document.hidden) void load();
    };
    void load();
    document.addEventListener('visibilitychange', wake);
    return () => {
      live = false;
      window.clearTimeout(timer);
      document.removeEventListener('visibilitychange', wake);
    };
  }, []);

  const rows = data ? [...data.rooms, data.all] : [];
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Pantauan sekolah</h1>
      <p class="muted">
        Semua ruang sekaligus, diperbarui tiap {REFRESH_MS / 1000} detik. Hanya untuk dilihat: tindakan pada siswa (reset, buka kunci,
        tambah waktu) dilakukan pengawas ruangnya.
      </p>
      {error && <Alert kind="error">{error}</Alert>}
      {!data && !error && <PageLoading />}
      {data && data.rooms.length === 0 && <p>Belum ada ruang.</p>}
      {data && data.rooms.length > 0 && (
        <>
          <table class="data-table overview-table">
            <caption class="visually-hidden">Jumlah siswa per ruang</caption>
            <thead>
              <tr>
                <th scope="col">Ruang</th>
                {COLUMNS.map((c) => (
                  <th scope="col" key={c.key}>
                    {c.label}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.room_id} data-room={r.room_name} class={r === data.all ? 'overview-all' : ''}>
                  <th scope="row">{r.room_name}</th>
                  {COLUMNS.map((c) => (
                    <td key={c.key} data-label={c.label} class={c.warn && (r[c.key] as number) > 0 ? 'overview-warn' : ''}>
                      {r[c.key]}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          <p class="muted overview-at">Data pukul {clock(data.at)}.</p>
        </>
      )}
    </section>
  );
}
