// The live monitor under the proctor's rooms: the room's figures, then one line per student with
// online state, progress, answers still on the device, leave-page violations, lock, status and
// time left, all moving by themselves. A proctor walks the room with a phone, so a line reads at
// a glance at 360 px and carries the actions (each asked first) one tap away.

import { useMemo, useState } from 'preact/hooks';
import { Button, PageLoading } from '../../../shared/ui';
import { Link } from '../../router';
import { BulkDialog, StudentActionsDialog, RoomExtendDialog, type BulkAction, type StudentAction } from './actions';
import { STALE_MS, useLiveMonitor, useTick, type LinkState } from './live';
import { MergesDialog } from './Merges';
import {
  agoText,
  clockText,
  FILTERS,
  formatLeft,
  isDone,
  LATE_PATH,
  STATUS_LABELS,
  uniqueRows,
  type FilterKey,
  type LiveSummary,
  type MonitorGroup,
  type StudentRow,
} from './types';
import './proctor.css';

type Open =
  | { kind: 'student'; no: string; first: StudentAction | null }
  | { kind: 'merges'; no: string }
  | { kind: 'bulk'; action: BulkAction }
  | { kind: 'room' };

export function LiveMonitor() {
  const live = useLiveMonitor();
  const now = useTick(1000);
  const [filter, setFilter] = useState<FilterKey>('semua');
  const [picked, setPicked] = useState<string[]>([]);
  const [open, setOpen] = useState<Open | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const groups = live.monitor?.groups ?? [];
  const rows = useMemo(() => uniqueRows(groups), [live.monitor]);
  const keep = FILTERS.find((f) => f.key === filter)!.keep;
  const rowOf = (no: string) => rows.find((r) => r.participant_no === no) ?? null;
  const pickedRows = rows.filter((r) => picked.includes(r.participant_no));
  const multiRoom = new Set(rows.map((r) => r.room_id)).size > 1;
  const serverNow = now + (live.serverNow() - Date.now());

  const done = (message: string) => {
    setOpen(null);
    setPicked([]);
    setNotice(message);
    void live.refresh();
  };

  const current = open && (open.kind === 'student' || open.kind === 'merges') ? rowOf(open.no) : null;

  if (live.monitor?.no_assignment) return null;
  return (
    <section class="monitor" aria-labelledby="monitor-title">
      <div class="page-head monitor-head">
        <h2 id="monitor-title">Pemantauan siswa</h2>
        {live.summary && live.summary.rooms.length > 0 && (
          <Button variant="secondary" onClick={() => setOpen({ kind: 'room' })}>
            Tambah waktu ruang
          </Button>
        )}
      </div>
      <LinkStatus link={live.link} rowsAt={live.rowsAt} rowsError={live.rowsError} now={now} onReconnect={live.reconnect} />
      {live.summary && <Figures summary={live.summary} />}
      {notice && (
        <div class="alert alert-success notice" role="status">
          <span>{notice}</span>
          <button type="button" class="btn btn-ghost" onClick={() => setNotice(null)} aria-label="Tutup pesan">
            ✕
          </button>
        </div>
      )}
      {!live.monitor && !live.rowsError && <PageLoading />}
      {live.monitor && rows.length === 0 && <p class="empty-note">Belum ada sesi ujian yang berjalan di ruangmu.</p>}
      {rows.length > 0 && (
        <>
          <div class="filter-chips" role="group" aria-label="Saring siswa">
            {FILTERS.map((f) => (
              <button
                type="button"
                key={f.key}
                class={`chip${filter === f.key ? ' chip-selected' : ''}`}
                aria-pressed={filter === f.key}
                onClick={() => setFilter(f.key)}
              >
                {f.label} <span class="chip-count">{rows.filter(f.keep).length}</span>
              </button>
            ))}
          </div>
          {groups.map((g) => (
            <GroupBlock
              key={g.session_id}
              group={g}
              rows={g.students.filter((r) => keep(r) && rowOf(r.participant_no) === r)}
              picked={picked}
              multiRoom={multiRoom}
              serverNow={serverNow}
              onPick={(nos, on) => setPicked((p) => (on ? [...new Set([...p, ...nos])] : p.filter((n) => !nos.includes(n))))}
              onOpen={(no, first) => {
                setNotice(null);
                setOpen({ kind: 'student', no, first });
              }}
              onReview={(no) => setOpen({ kind: 'merges', no })}
            />
          ))}
        </>
      )}
      {pickedRows.length > 0 && (
        <div class="bulk-bar" role="region" aria-label="Siswa yang dipilih">
          <span>{pickedRows.length} siswa dipilih</span>
          <Button variant="secondary" onClick={() => setOpen({ kind: 'bulk', action: 'reset' })}>
            Reset perangkat
          </Button>
          <Button variant="danger" onClick={() => setOpen({ kind: 'bulk', action: 'finish' })}>
            Kumpulkan paksa
          </Button>
          <Button variant="ghost" onClick={() => setPicked([])}>
            Batal pilih
          </Button>
        </div>
      )}
      {open?.kind === 'student' && current && (
        <StudentActionsDialog
          row={current}
          first={open.first}
          onClose={() => setOpen(null)}
          onDone={done}
          onReview={() => setOpen({ kind: 'merges', no: current.participant_no })}
        />
      )}
      {open?.kind === 'merges' && current && <MergesDialog row={current} onClose={() => setOpen(null)} onChanged={() => void live.refresh()} />}
      {open?.kind === 'bulk' && <BulkDialog action={open.action} rows={pickedRows} onClose={() => setOpen(null)} onDone={done} />}
      {open?.kind === 'room' && live.summary && <RoomExtendDialog rooms={live.summary.rooms} onClose={() => setOpen(null)} onDone={done} />}
    </section>
  );
}

// How fresh the screen is: a quiet line while pushes arrive, a warning with the age of the data
// as soon as they stop, and a way to try again at once.
function LinkStatus({
  link,
  rowsAt,
  rowsError,
  now,
  onReconnect,
}: {
  link: LinkState;
  rowsAt: number | null;
  rowsError: string | null;
  now: number;
  onReconnect: () => void;
}) {
  const age = rowsAt === null ? null : now - rowsAt;
  // A stream cut by a proxy comes back within a second or two with fresh rows: only data that is
  // really getting old (or a refusal) is worth a warning.
  if (age !== null && age <= STALE_MS && link.phase !== 'stopped') {
    const live = link.phase === 'live' && !rowsError;
    return (
      <p class={`link-status${live ? ' is-live' : ''}`} data-testid="live-status">
        <span class={`dot ${live ? 'dot-on' : 'dot-off'}`} aria-hidden="true" /> {live ? 'Langsung' : 'Menghubungkan ulang…'} · diperbarui{' '}
        {agoText(age)}
      </p>
    );
  }
  if (age === null && link.phase === 'connecting' && !link.error && !rowsError) {
    return (
      <p class="link-status" data-testid="live-status">
        Menghubungkan…
      </p>
    );
  }
  const why = link.phase === 'stopped' ? link.error : (rowsError ?? link.error);
  const next =
    link.phase === 'waiting' && link.retryAt !== null
      ? `Mencoba lagi dalam ${Math.max(1, Math.ceil((link.retryAt - now) / 1000))} detik.`
      : link.phase === 'connecting'
        ? 'Menghubungkan ulang…'
        : '';
  return (
    <div class="alert alert-warning link-status is-stale" role="status" data-testid="live-status">
      <p>
        <strong>{age === null ? 'Data belum termuat.' : `Data terakhir diperbarui ${agoText(age)}.`}</strong> {why} {next}
      </p>
      <Button variant="secondary" onClick={onReconnect}>
        Sambungkan sekarang
      </Button>
    </div>
  );
}

// The summary of the proctor's rooms as the stream pushes it.
function Figures({ summary }: { summary: LiveSummary }) {
  const a = summary.all;
  const items: { label: string; value: string; warn?: boolean; href?: string }[] = [
    { label: 'Hadir', value: `${a.present}/${a.total}` },
    { label: 'Mengerjakan', value: String(a.working) },
    { label: 'Selesai', value: String(a.finished) },
    { label: 'Belum hadir', value: String(a.absent) },
    { label: 'Bermasalah', value: String(a.problem), warn: a.problem > 0 },
    { label: 'Belum sinkron', value: String(a.unsynced), warn: a.unsynced > 0 },
    { label: 'Terlambat', value: String(a.late), warn: a.late > 0, href: LATE_PATH },
  ];
  return (
    <dl class="mon-figures" aria-label="Ringkasan ruang">
      {items.map((i) => (
        <div key={i.label} class={i.warn ? 'is-warn' : ''}>
          <dt>{i.href && i.warn ? <Link href={i.href}>{i.label}</Link> : i.label}</dt>
          <dd>{i.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function GroupBlock({
  group,
  rows,
  picked,
  multiRoom,
  serverNow,
  onPick,
  onOpen,
  onReview,
  selectable = true,
}: {
  group: MonitorGroup;
  rows: StudentRow[];
  picked: string[];
  multiRoom: boolean;
  serverNow: number;
  onPick: (nos: string[], on: boolean) => void;
  onOpen: (no: string, first: StudentAction | null) => void;
  onReview: (no: string) => void;
  // Without actions on a selection (a teacher's instant exam) the lines carry no checkbox.
  selectable?: boolean;
}) {
  const nos = rows.map((r) => r.participant_no);
  const all = nos.length > 0 && nos.every((n) => picked.includes(n));
  return (
    <div class="mon-group">
      <div class="mon-group-head">
        <h3>
          {group.exam_title}
          {group.simulation && <span class="tag tag-me">simulasi</span>}
        </h3>
        <p class="muted">
          {group.session_name} · {clockText(group.starts_at)}–{clockText(group.ends_at)} ·{' '}
          {group.running ? 'berjalan' : group.ends_at <= serverNow ? 'sudah berakhir' : 'ditutup'}
        </p>
        {selectable && rows.length > 0 && (
          <label class="pick-all">
            <input type="checkbox" checked={all} onChange={(e) => onPick(nos, (e.currentTarget as HTMLInputElement).checked)} />
            Pilih semua yang tampil
          </label>
        )}
      </div>
      {rows.length === 0 ? (
        <p class="empty-note">Tidak ada siswa yang cocok dengan saringan ini.</p>
      ) : (
        <ul class="mon-list" aria-label={`Siswa ${group.exam_title}`}>
          <li class="mon-row mon-header" aria-hidden="true">
            <span class="c-pick" />
            <span class="c-who">Siswa</span>
            <span class="c-status">Status</span>
            <span class="c-progress">Dijawab</span>
            <span class="c-pending">Belum terkirim</span>
            <span class="c-viol">Pelanggaran</span>
            <span class="c-time">Sisa waktu</span>
            <span class="c-act" />
          </li>
          {rows.map((row) => (
            <StudentLine
              key={row.participant_no}
              row={row}
              picked={picked.includes(row.participant_no)}
              selectable={selectable}
              multiRoom={multiRoom}
              serverNow={serverNow}
              onPick={(on) => onPick([row.participant_no], on)}
              onOpen={(first) => onOpen(row.participant_no, first)}
              onReview={() => onReview(row.participant_no)}
            />
          ))}
        </ul>
      )}
    </div>
  );
}

function StudentLine({
  row,
  picked,
  multiRoom,
  serverNow,
  onPick,
  onOpen,
  onReview,
  selectable,
}: {
  row: StudentRow;
  picked: boolean;
  selectable: boolean;
  multiRoom: boolean;
  serverNow: number;
  onPick: (on: boolean) => void;
  onOpen: (first: StudentAction | null) => void;
  onReview: () => void;
}) {
  const working = row.attempt_status === 'in_progress';
  const left = working ? row.ends_at - serverNow : 0;
  const cls = [
    'mon-row',
    row.locked ? 'is-locked' : '',
    working && !row.online ? 'is-offline' : '',
    isDone(row) ? 'is-done' : '',
    row.attempt_id === 0 ? 'is-idle' : '',
  ].join(' ');
  const progress = row.question_count > 0 ? Math.min(100, Math.round((row.answered / row.question_count) * 100)) : 0;
  return (
    <li class={cls} data-participant={row.participant_no} aria-label={row.name}>
      <span class="c-pick">
        {selectable && (
          <input type="checkbox" aria-label={`Pilih ${row.name}`} checked={picked} onChange={(e) => onPick((e.currentTarget as HTMLInputElement).checked)} />
        )}
      </span>
      <span class="c-who">
        <strong>{row.name}</strong>
        <span class="muted">
          {row.participant_no} · {row.class_name}
          {multiRoom && row.room_name && ` · ${row.room_name}`}
        </span>
      </span>
      <span class="c-status">
        <span class={`presence ${row.online ? 'is-on' : ''}`} title={row.last_seen_at > 0 ? `Terakhir terhubung ${clockText(row.last_seen_at)}` : undefined}>
          <span class={`dot ${row.online ? 'dot-on' : 'dot-off'}`} aria-hidden="true" />
          {row.online ? 'Online' : row.last_seen_at > 0 ? `Offline · ${agoText(serverNow - row.last_seen_at)}` : row.logged_in ? 'Offline' : 'Belum login'}
        </span>
        <span class={`tag ${working ? 'tag-me' : isDone(row) ? 'tag-ok' : 'tag-off'}`}>{STATUS_LABELS[row.attempt_status] ?? row.attempt_status}</span>
        {row.locked && <span class="tag tag-danger">Terkunci</span>}
      </span>
      <span class="c-progress" data-label="Dijawab">
        <span class="bar" aria-hidden="true">
          <span style={{ width: `${progress}%` }} />
        </span>
        <span class="num" data-testid="answered">
          {row.attempt_id > 0 ? `${row.answered}/${row.question_count}` : '—'}
        </span>
      </span>
      <span class={`c-pending${row.pending > 0 ? ' is-warn' : ''}`} data-label="Belum terkirim">
        <span class="num" data-testid="pending">
          {row.online ? row.pending : '—'}
        </span>
      </span>
      <span class={`c-viol${row.violations > 0 ? ' is-warn' : ''}`} data-label="Pelanggaran">
        <span class="num" data-testid="violations">
          {row.violations}
        </span>
      </span>
      <span class={`c-time${working && left < 5 * 60_000 ? ' is-warn' : ''}`} data-label="Sisa waktu">
        <span class="num" data-testid="time-left">
          {working ? formatLeft(left) : '—'}
        </span>
      </span>
      <span class="c-act">
        {row.merges_pending > 0 && (
          <Button variant="secondary" onClick={onReview} aria-label={`Tinjau jawaban perangkat lama ${row.name}`}>
            Tinjau ({row.merges_pending})
          </Button>
        )}
        {row.locked && (
          <Button variant="danger" onClick={() => onOpen('unlock')} aria-label={`Buka kunci ${row.name}`}>
            Buka kunci
          </Button>
        )}
        <Button variant="secondary" onClick={() => onOpen(null)} aria-label={`Tindakan untuk ${row.name}`}>
          Tindakan
        </Button>
      </span>
    </li>
  );
}
