import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, useAction } from '../../shared/ui';
import { panelApi } from '../api';
import { ConfirmBox } from './parts';
import { LiveMonitor } from './proctor/Monitor';
import { printHref, projectorHref } from './proctor/Printables';
import { Link } from '../router';
import './accounts.css';

interface Room {
  id: number;
  name: string;
  open: boolean;
  token: string;
  opened_at: number;
  token_rotated_at: number;
  interval_minutes: number;
  next_rotation_at: number;
  students: number;
}

interface RoomsResponse {
  rooms: Room[];
  server_now: number;
  no_assignment: boolean;
}

const INTERVALS = [0, 5, 10, 15, 20, 30, 45, 60, 90, 120];
// Tokens rotate on the server by themselves; the page looks again this often.
const REFRESH_MS = 10_000;

function clock(ms: number): string {
  return new Date(ms).toLocaleTimeString('id-ID', { hour: '2-digit', minute: '2-digit' });
}

// The proctor's rooms of the day: open and close them, show the token large enough for the back
// row, and set how often it changes; below them the live monitor of their students.
export function ProctorRoomsPage() {
  const [data, setData] = useState<RoomsResponse | null>(null);
  // Server clock minus this device's clock, so that "in 3 minutes" is right on a wrong clock.
  const skew = useRef(0);
  const [, setTick] = useState(0);
  const load = useAction();
  const action = useAction();

  const apply = (res: RoomsResponse) => {
    skew.current = res.server_now - Date.now();
    setData(res);
  };
  const reload = () => load.run(async () => apply(await panelApi<RoomsResponse>('/api/panel/proktor/rooms')));
  useEffect(() => {
    reload();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') reload();
      setTick((n) => n + 1);
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  const post = async (target: number | 'all', name: string, body?: unknown) =>
    apply(await panelApi<RoomsResponse>(`/api/panel/proktor/rooms/${target}/${name}`, { method: 'POST', body }));
  const act = (target: number | 'all', name: string, body?: unknown) => action.run(() => post(target, name, body));

  // What closes a room or touches every room is asked first: a closed room stops students from
  // starting, and one token for all rooms is by design but surprises a proctor who did not expect it.
  const [asking, setAsking] = useState<Asking | null>(null);
  const confirm = (a: Asking) => {
    action.setError(null);
    setAsking(a);
  };

  const now = Date.now() + skew.current;
  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Ruang saya</h1>
      </div>
      <p class="muted">Siswa memulai ujian dengan token ruangnya. Token berganti otomatis sesuai interval; token lama langsung tidak berlaku.</p>
      {action.error && <Alert kind="error">{action.error}</Alert>}
      {load.error && !data && <Alert kind="error">{load.error}</Alert>}
      {!data && !load.error && <PageLoading />}
      {data?.no_assignment && (
        <Alert kind="info">Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu sebagai pengawas di jadwal sesi.</Alert>
      )}
      {data && data.rooms.length > 1 && (
        <div class="toolbar">
          <Button
            onClick={() =>
              confirm({
                title: 'Buka semua ruang?',
                text: 'Semua ruang dibuka dengan satu token yang sama. Siswa di ruang mana pun memulai ujian dengan token itu.',
                label: 'Buka semua',
                run: () => post('all', 'open'),
              })
            }
            busy={action.busy}
          >
            Buka semua ruang
          </Button>
          <Button
            variant="secondary"
            onClick={() =>
              confirm({
                title: 'Ganti token semua ruang?',
                text: 'Semua ruang yang dibuka mendapat satu token baru yang sama; token lama langsung tidak berlaku.',
                label: 'Ganti token',
                run: () => post('all', 'rotate'),
              })
            }
            busy={action.busy}
          >
            Ganti token semua
          </Button>
          <Button
            variant="secondary"
            onClick={() =>
              confirm({
                title: 'Tutup semua ruang?',
                text: 'Siswa tidak bisa memulai ujian di ruang mana pun sampai ruangnya dibuka lagi. Yang sedang mengerjakan tetap lanjut.',
                label: 'Tutup semua',
                danger: true,
                run: () => post('all', 'close'),
              })
            }
            busy={action.busy}
          >
            Tutup semua
          </Button>
        </div>
      )}
      {data && !data.no_assignment && data.rooms.length === 0 && <p>Belum ada ruang.</p>}
      <div class="room-cards">
        {data?.rooms.map((room) => (
          <article class={`card room-card${room.open ? ' is-open' : ''}`} key={room.id} data-room={room.name} aria-labelledby={`room-${room.id}`}>
            <header class="room-card-head">
              <h2 id={`room-${room.id}`}>{room.name}</h2>
              <span class={`tag ${room.open ? 'tag-ok' : 'tag-off'}`}>{room.open ? 'Dibuka' : 'Tertutup'}</span>
            </header>
            <p class="muted">{room.students} siswa</p>
            {room.open ? (
              <>
                <p class="token-label">Token</p>
                <output class="room-token" aria-label={`Token ${room.name}`}>
                  {room.token}
                </output>
                <p class="muted">
                  {room.next_rotation_at > 0
                    ? `Berganti pukul ${clock(room.next_rotation_at)} (${Math.max(0, Math.ceil((room.next_rotation_at - now) / 60_000))} menit lagi)`
                    : 'Token hanya berganti bila dirotasi manual.'}
                </p>
              </>
            ) : (
              <p>Buka ruang agar siswa bisa memulai ujian.</p>
            )}
            <label class="interval">
              <span>Ganti token tiap</span>
              <select
                value={String(room.interval_minutes)}
                onChange={(e) => act(room.id, 'interval', { minutes: Number((e.currentTarget as HTMLSelectElement).value) })}
                aria-label={`Interval token ${room.name}`}
              >
                {(INTERVALS.includes(room.interval_minutes) ? INTERVALS : [...INTERVALS, room.interval_minutes].sort((a, b) => a - b)).map((m) => (
                  <option key={m} value={String(m)}>
                    {m === 0 ? 'manual saja' : `${m} menit`}
                  </option>
                ))}
              </select>
            </label>
            <div class="room-card-actions">
              {room.open ? (
                <>
                  <Button variant="secondary" onClick={() => act(room.id, 'rotate')} busy={action.busy}>
                    Ganti token<span class="visually-hidden"> {room.name}</span>
                  </Button>
                  <Button
                    variant="danger"
                    onClick={() =>
                      confirm({
                        title: `Tutup ${room.name}?`,
                        text: 'Siswa di ruang ini tidak bisa memulai ujian sampai ruangnya dibuka lagi. Yang sedang mengerjakan tetap lanjut.',
                        label: 'Tutup ruang',
                        danger: true,
                        run: () => post(room.id, 'close'),
                      })
                    }
                    busy={action.busy}
                  >
                    Tutup ruang<span class="visually-hidden"> {room.name}</span>
                  </Button>
                </>
              ) : (
                <Button onClick={() => act(room.id, 'open')} busy={action.busy}>
                  Buka ruang<span class="visually-hidden"> {room.name}</span>
                </Button>
              )}
            </div>
            <p class="room-card-links">
              {room.open && (
                <Link href={projectorHref(room.id)}>
                  Token di proyektor<span class="visually-hidden"> {room.name}</span>
                </Link>
              )}
              <Link href={printHref('hadir', room.id)}>
                Daftar hadir<span class="visually-hidden"> {room.name}</span>
              </Link>
              <Link href={printHref('berita', room.id)}>
                Berita acara<span class="visually-hidden"> {room.name}</span>
              </Link>
            </p>
          </article>
        ))}
      </div>
      <Dialog open={!!asking} title={asking?.title ?? ''} onClose={() => setAsking(null)}>
        {asking && (
          <ConfirmBox
            danger={asking.danger}
            confirmLabel={asking.label}
            onCancel={() => setAsking(null)}
            onConfirm={async () => {
              await asking.run();
              setAsking(null);
            }}
          >
            <p>{asking.text}</p>
          </ConfirmBox>
        )}
      </Dialog>
      {data && !data.no_assignment && <LiveMonitor />}
    </section>
  );
}

interface Asking {
  title: string;
  text: string;
  label: string;
  danger?: boolean;
  run: () => Promise<void>;
}
