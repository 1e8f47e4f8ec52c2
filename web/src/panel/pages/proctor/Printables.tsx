// What a proctor prints or shows for a room: the attendance list and the exam report to sign, and
// the room token on a projector. All of it comes from what the room and monitor pages already
// read; nothing here changes anything.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Button, PageLoading } from '../../../shared/ui';
import { panelApi } from '../../api';
import { apiPath } from '../../../shared/contract/api';
import { Link } from '../../router';
import { staffStore } from '../../session';
import { useStore } from '../../../shared/store';
import { clockText, isDone, ROOMS_PATH, uniqueRows, type MonitorGroup, type MonitorResponse, type StudentRow } from './types';
import './printables.css';

export const PRINT_PATH = ROOMS_PATH + '/cetak';
export const PROJECTOR_PATH = ROOMS_PATH + '/token';

export type PrintKind = 'hadir' | 'berita';

export const printHref = (kind: PrintKind, roomId: number) => `${PRINT_PATH}?jenis=${kind}&ruang=${roomId}`;
export const projectorHref = (roomId: number) => `${PROJECTOR_PATH}?ruang=${roomId}`;

// "Senin, 15 Desember 2025".
function dayText(ms: number): string {
  return new Date(ms).toLocaleDateString('id-ID', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

// Present: the student logged in or started; the rest of the room's list did not come.
const present = (row: StudentRow) => row.logged_in || row.attempt_id > 0;

// The sessions of the day in one room, each with that room's students only.
function sessionsOfRoom(groups: MonitorGroup[], roomId: number): { group: MonitorGroup; rows: StudentRow[] }[] {
  return groups
    .map((group) => ({ group, rows: uniqueRows([{ ...group, students: group.students.filter((r) => r.room_id === roomId) }]) }))
    .filter((s) => s.rows.length > 0);
}

export function PrintPage({ kind, roomId }: { kind: PrintKind; roomId: number }) {
  const me = useStore(staffStore);
  const [data, setData] = useState<MonitorResponse | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    panelApi<MonitorResponse>(apiPath('proctorMonitor'))
      .then(setData)
      .catch((err: Error) => setError(err.message));
  }, []);

  if (error) return <Alert kind="error">{error}</Alert>;
  if (!data) return <PageLoading />;
  const sessions = sessionsOfRoom(data.groups, roomId);
  const title = kind === 'hadir' ? 'Daftar hadir' : 'Berita acara';
  return (
    <section aria-labelledby="page-title" class="printable">
      <div class="no-print print-bar">
        <Link href={ROOMS_PATH}>← Ruang saya</Link>
        <h1 id="page-title">{title}</h1>
        {sessions.length > 0 && <Button onClick={() => window.print()}>Cetak</Button>}
      </div>
      {sessions.length === 0 && <p>Belum ada sesi ujian dengan peserta di ruang ini hari ini.</p>}
      {sessions.map(({ group, rows }) =>
        kind === 'hadir' ? (
          <AttendanceSheet key={group.session_id} group={group} rows={rows} proctor={me?.name ?? ''} />
        ) : (
          <ReportSheet key={group.session_id} group={group} rows={rows} proctor={me?.name ?? ''} now={data.server_now} />
        ),
      )}
    </section>
  );
}

function SheetHead({ title, group, rows }: { title: string; group: MonitorGroup; rows: StudentRow[] }) {
  return (
    <header class="sheet-head">
      <h2>{title}</h2>
      <dl>
        <dt>Ujian</dt>
        <dd>
          {group.exam_title}
          {group.subject && group.subject !== group.exam_title ? ` (${group.subject})` : ''}
        </dd>
        <dt>Sesi</dt>
        <dd>
          {group.session_name} · {dayText(group.starts_at)} · {clockText(group.starts_at)}–{clockText(group.ends_at)}
        </dd>
        <dt>Ruang</dt>
        <dd>{rows[0]?.room_name}</dd>
      </dl>
    </header>
  );
}

function Signature({ role, name }: { role: string; name: string }) {
  return (
    <div class="signature">
      <p>{role}</p>
      <div class="sign-space" />
      <p class="sign-name">{name || '(................................)'}</p>
    </div>
  );
}

function AttendanceSheet({ group, rows, proctor }: { group: MonitorGroup; rows: StudentRow[]; proctor: string }) {
  return (
    <article class="sheet" data-sheet="hadir">
      <SheetHead title="Daftar hadir peserta ujian" group={group} rows={rows} />
      <table class="print-table">
        <thead>
          <tr>
            <th scope="col">No</th>
            <th scope="col">Nomor peserta</th>
            <th scope="col">Nama</th>
            <th scope="col">Kelas</th>
            <th scope="col" class="sign-col">
              Tanda tangan
            </th>
            <th scope="col">Ket.</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row, i) => (
            <tr key={row.participant_no}>
              <td>{i + 1}</td>
              <td>{row.participant_no}</td>
              <td>{row.name}</td>
              <td>{row.class_name}</td>
              {/* Signatures alternate left and right, as on a paper list, so that neighbours do not overlap. */}
              <td class={`sign-col ${i % 2 === 0 ? 'sign-left' : 'sign-right'}`}>{i + 1}.</td>
              <td>{present(row) ? '' : 'Tidak hadir'}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p>
        Jumlah peserta: {rows.length} · hadir: {rows.filter(present).length} · tidak hadir: {rows.filter((r) => !present(r)).length}
      </p>
      <div class="signatures">
        <Signature role="Pengawas" name={proctor} />
      </div>
    </article>
  );
}

function ReportSheet({ group, rows, proctor, now }: { group: MonitorGroup; rows: StudentRow[]; proctor: string; now: number }) {
  const came = rows.filter(present);
  const absent = rows.filter((r) => !present(r));
  const finished = rows.filter(isDone);
  // What the monitor knows of the session's incidents: leave-page violations and locked screens.
  const incidents = rows.filter((r) => r.violations > 0 || r.locked);
  return (
    <article class="sheet" data-sheet="berita">
      <SheetHead title="Berita acara pelaksanaan ujian" group={group} rows={rows} />
      <p>
        Pada hari {dayText(group.starts_at)}, pukul {clockText(group.starts_at)}–{clockText(group.ends_at)}, di ruang{' '}
        {rows[0]?.room_name} telah dilaksanakan ujian {group.exam_title}, {group.session_name}, dengan keterangan sebagai berikut.
      </p>
      <table class="print-table report-counts">
        <tbody>
          <tr>
            <th scope="row">Jumlah peserta</th>
            <td data-count="total">{rows.length}</td>
          </tr>
          <tr>
            <th scope="row">Hadir</th>
            <td data-count="present">{came.length}</td>
          </tr>
          <tr>
            <th scope="row">Tidak hadir</th>
            <td data-count="absent">{absent.length}</td>
          </tr>
          <tr>
            <th scope="row">Selesai mengerjakan</th>
            <td data-count="finished">{finished.length}</td>
          </tr>
        </tbody>
      </table>
      <h3>Peserta tidak hadir</h3>
      {absent.length === 0 ? (
        <p>Tidak ada.</p>
      ) : (
        <ol>
          {absent.map((r) => (
            <li key={r.participant_no}>
              {r.participant_no} · {r.name} · {r.class_name}
            </li>
          ))}
        </ol>
      )}
      <h3>Catatan kejadian</h3>
      {incidents.length === 0 ? (
        <p>Tidak ada pelanggaran yang tercatat sistem.</p>
      ) : (
        <ol>
          {incidents.map((r) => (
            <li key={r.participant_no}>
              {r.participant_no} · {r.name}: {r.violations > 0 ? `${r.violations} kali meninggalkan halaman ujian` : ''}
              {r.violations > 0 && r.locked ? ', ' : ''}
              {r.locked ? 'layar masih terkunci' : ''}
            </li>
          ))}
        </ol>
      )}
      <div class="note-lines" aria-hidden="true">
        <div />
        <div />
        <div />
      </div>
      <p class="muted print-stamp">Dicetak {dayText(now)} pukul {clockText(now)}.</p>
      <div class="signatures">
        <Signature role="Pengawas" name={proctor} />
        <Signature role="Mengetahui, Kepala Sekolah / Ketua Panitia" name="" />
      </div>
    </article>
  );
}

interface ProjectorRoom {
  id: number;
  name: string;
  open: boolean;
  token: string;
  next_rotation_at: number;
}

// The room token for a projector: the whole screen, large enough for the back row, following
// each rotation by itself.
export function ProjectorPage({ roomId }: { roomId: number }) {
  const [room, setRoom] = useState<ProjectorRoom | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const load = () =>
      panelApi<{ rooms: ProjectorRoom[] }>('/api/panel/proktor/rooms')
        .then((res) => {
          setRoom(res.rooms.find((r) => r.id === roomId) ?? null);
          setError(null);
        })
        .catch((err: Error) => setError(err.message));
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  }, [roomId]);

  const fullScreen = () => {
    void box.current?.requestFullscreen?.().catch(() => undefined);
  };

  return (
    <div class="projector" ref={box} role="region" aria-label="Token ruang untuk proyektor">
      <div class="projector-bar">
        <Link href={ROOMS_PATH}>← Kembali</Link>
        {'requestFullscreen' in document.documentElement && (
          <button type="button" class="btn btn-ghost" onClick={fullScreen}>
            Layar penuh
          </button>
        )}
      </div>
      {room === undefined && !error && <PageLoading />}
      {room === null && <p class="projector-note">Ruang ini bukan ruang tugasmu hari ini.</p>}
      {room && (
        <>
          <p class="projector-room">{room.name}</p>
          {room.open ? (
            <>
              <p class="projector-label">Token</p>
              <output class="projector-token" aria-live="polite">
                {room.token}
              </output>
              {room.next_rotation_at > 0 && <p class="projector-note">Berganti pukul {clockText(room.next_rotation_at)}</p>}
            </>
          ) : (
            <p class="projector-note">Ruang belum dibuka.</p>
          )}
        </>
      )}
      {error && <p class="projector-note projector-error">{error}</p>}
    </div>
  );
}
