import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, TextField, useAction } from '../../../shared/ui';
import { panelApi, panelApiDetailed } from '../../api';
import { Link } from '../../router';
import { ConfirmBox, LoadError } from '../parts';
import { loadExam } from './load';
import { BusyWarning, ConflictPanel, conflictOf, excludeFrom, loadZone, RoomPicker, SeatWarning, TimeRange, useBusy } from './parts';
import { fromInput, lengthText, span, toInput, type Zone } from './time';
import {
  EXAM_EDITOR_PATH,
  EXAMS_PATH,
  examHref,
  participantsOf,
  seatedOutside,
  STATUS_LABELS,
  withRooms,
  type Conflict,
  type ExamSummary,
  type Session,
  type SessionList,
  type SessionRoomInput,
  type StudentRow,
} from './types';
import './exams.css';

interface Draft {
  id: number;
  name: string;
  start: string;
  end: string;
  rooms: SessionRoomInput[];
}

const HALF_HOUR = 30 * 60_000;

// A new session follows the last one after a half-hour break and lasts as long, the usual way of
// running a second group of students through the same exam.
function nextDraft(sessions: Session[], zone: Zone, now: number): Draft {
  const last = [...sessions].sort((a, b) => a.starts_at - b.starts_at).pop();
  const length = last ? last.ends_at - last.starts_at : 2 * 3_600_000;
  const start = Math.ceil(((last ? last.ends_at : now) + HALF_HOUR) / HALF_HOUR) * HALF_HOUR;
  return { id: 0, name: `Sesi ${sessions.length + 1}`, start: toInput(start, zone), end: toInput(start + length, zone), rooms: [] };
}

function draftOf(s: Session, zone: Zone): Draft {
  return {
    id: s.id,
    name: s.name,
    start: toInput(s.starts_at, zone),
    end: toInput(s.ends_at, zone),
    rooms: s.rooms.map((r) => ({ room_id: r.room_id, proctor: r.proctor })),
  };
}

// The sessions of one exam: when, in which rooms, with which proctor.
export function SessionsPage({ id, group }: { id: number; group: string }) {
  const [exam, setExam] = useState<ExamSummary | null>(null);
  const [data, setData] = useState<SessionList | null>(null);
  const [students, setStudents] = useState<StudentRow[]>([]);
  const [zone, setZone] = useState<Zone | null>(null);
  const [now, setNow] = useState(0);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [deleting, setDeleting] = useState<Session | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const load = useAction();

  const reload = () =>
    load.run(async () => {
      const [found, sessions, s, z] = await Promise.all([
        loadExam(id, group),
        panelApi<SessionList>(`/api/panel/admin/exams/${id}/sessions`),
        panelApi<{ students: StudentRow[] }>('/api/panel/admin/students'),
        loadZone(),
      ]);
      setExam(found.exam);
      setNow(found.list.server_now);
      setData(sessions);
      setStudents(s.students);
      setZone(z);
    });
  useEffect(() => {
    reload();
  }, []);

  const back = group ? `${EXAMS_PATH}?grup=${encodeURIComponent(group)}` : EXAMS_PATH;
  if (!exam || !data || !zone) {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">Sesi ujian</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={() => reload()} /> : <PageLoading />}
        <p>
          <Link href={back}>Kembali ke jadwal</Link>
        </p>
      </section>
    );
  }

  const saved = async (message: string) => {
    setDraft(null);
    await reload();
    setDone(message);
  };
  const closedOf = (s: Session) => exam.sessions.some((b) => b.closed && b.name === s.name && b.starts_at === s.starts_at);
  const participants = participantsOf(exam, students);
  const outside = seatedOutside(
    participants,
    data.sessions.map((s) => s.rooms.map((r) => r.room_name)),
  );

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Sesi: {exam.title}</h1>
        <div class="btn-row">
          <Link class="btn btn-secondary" href={back}>
            <span>Kembali ke jadwal</span>
          </Link>
          {!draft && (
            <Button
              onClick={() => {
                setDone(null);
                setDraft(nextDraft(data.sessions, zone, now));
              }}
            >
              Tambah sesi
            </Button>
          )}
        </div>
      </div>
      <div class="exam-summary card">
        <p class="exam-facts">
          <span class={`tag status-${exam.status}`}>{STATUS_LABELS[exam.status]}</span>
          <span>{exam.subject}</span>
          <span>{exam.duration_minutes} menit</span>
          <span>
            {exam.package_name} · {exam.questions} soal
          </span>
          <span>{participants.length - outside.length} siswa aktif ikut</span>
        </p>
        <SeatWarning outside={outside} total={participants.length} rooms={data.rooms} />
        <Link href={examHref(EXAM_EDITOR_PATH, exam.id, group)}>Ubah ujian</Link>
        {exam.attempts > 0 && (
          <p class="hint">
            Sudah dikerjakan {exam.attempts} siswa: paket soal, durasi, dan pengacakan tidak bisa diubah lagi. Sesi yang sudah dipakai siswa
            tidak bisa dihapus, tetapi jam, ruang, dan pengawasnya masih bisa diatur.
          </p>
        )}
      </div>
      {done && <Alert kind="success">{done}</Alert>}
      {draft && draft.id === 0 && (
        <SessionForm
          key="new"
          examId={id}
          draft={draft}
          data={data}
          zone={zone}
          participants={participants}
          onChange={setDraft}
          onCancel={() => setDraft(null)}
          onSaved={saved}
        />
      )}
      <ol class="session-cards">
        {data.sessions.map((s) =>
          draft?.id === s.id ? (
            <li key={s.id}>
              <SessionForm
                examId={id}
                draft={draft}
                data={data}
                zone={zone}
                participants={participants}
                attempts={s.attempts}
                onChange={setDraft}
                onCancel={() => setDraft(null)}
                onSaved={saved}
              />
            </li>
          ) : (
            <li key={s.id} class={`card session-card${closedOf(s) ? ' is-closed' : ''}`} data-session={s.name}>
              <div class="session-head">
                <h2>{s.name}</h2>
                {closedOf(s) && <span class="tag tag-off">Ditutup</span>}
                {s.attempts > 0 && <span class="tag tag-ok">{s.attempts} siswa sudah mulai</span>}
              </div>
              <p class="session-time">
                {span(s.starts_at, s.ends_at, zone, true)} {zone.name} <span class="muted">· {lengthText(s.ends_at - s.starts_at)}</span>
              </p>
              {s.rooms.length === 0 ? (
                <p class="muted">Semua ruang (siswa dari ruang mana pun boleh masuk).</p>
              ) : (
                <ul class="room-duty">
                  {s.rooms.map((r) => (
                    <li key={r.room_id}>
                      <strong>{r.room_name}</strong>
                      <span class={r.proctor ? '' : 'no-proctor'}>
                        {r.proctor ? data.proctors.find((p) => p.username === r.proctor)?.name || r.proctor : 'belum ada pengawas'}
                      </span>
                    </li>
                  ))}
                </ul>
              )}
              <div class="exam-actions">
                <Button
                  variant="secondary"
                  disabled={draft !== null}
                  onClick={() => {
                    setDone(null);
                    setDraft(draftOf(s, zone));
                  }}
                  aria-label={`Ubah ${s.name}`}
                >
                  Ubah
                </Button>
                <Button
                  variant="ghost"
                  disabled={draft !== null || s.attempts > 0 || data.sessions.length === 1}
                  onClick={() => {
                    setDone(null);
                    setDeleting(s);
                  }}
                  aria-label={`Hapus ${s.name}`}
                >
                  Hapus
                </Button>
                {s.attempts > 0 ? (
                  <span class="hint">Tidak bisa dihapus: {s.attempts} siswa sudah mulai di sesi ini.</span>
                ) : (
                  data.sessions.length === 1 && <span class="hint">Sesi satu-satunya tidak bisa dihapus; ujian harus punya minimal satu sesi.</span>
                )}
              </div>
            </li>
          ),
        )}
      </ol>

      <Dialog open={deleting !== null} title="Hapus sesi?" onClose={() => setDeleting(null)}>
        {deleting && (
          <ConfirmBox
            danger
            confirmLabel="Hapus sesi"
            onCancel={() => setDeleting(null)}
            onConfirm={async () => {
              await panelApi(`/api/panel/admin/exams/${id}/sessions/${deleting.id}`, { method: 'DELETE' });
              const name = deleting.name;
              setDeleting(null);
              await saved(`${name} dihapus.`);
            }}
          >
            <p>
              Hapus <strong>{deleting.name}</strong> ({span(deleting.starts_at, deleting.ends_at, zone, true)}) dari jadwal {exam.title}?
            </p>
          </ConfirmBox>
        )}
      </Dialog>
    </section>
  );
}

function SessionForm({
  examId,
  draft,
  data,
  zone,
  participants,
  attempts = 0,
  onChange,
  onCancel,
  onSaved,
}: {
  examId: number;
  draft: Draft;
  data: SessionList;
  zone: Zone;
  participants: StudentRow[];
  attempts?: number;
  onChange: (d: Draft) => void;
  onCancel: () => void;
  onSaved: (message: string) => Promise<void>;
}) {
  const [conflict, setConflict] = useState<{ message: string; conflict: Conflict } | null>(null);
  const save = useAction();
  const ref = useRef<HTMLFormElement>(null);
  const from = fromInput(draft.start, zone);
  const to = fromInput(draft.end, zone);
  // The other sessions of this exam are excluded from the lookup along with this one: the warning
  // is about other exams.
  const busy = useBusy(examId, [[from, to]]);
  // A refusal speaks of the session as it was sent: a new time or new rooms are checked at the
  // next save.
  const reschedule = (next: Draft) => {
    setConflict(null);
    onChange(next);
  };

  useEffect(() => {
    ref.current?.scrollIntoView({ block: 'nearest' });
  }, []);

  const submit = () =>
    save.run(async () => {
      setConflict(null);
      const body = { name: draft.name, starts_at: from, ends_at: to, rooms: draft.rooms };
      const path = `/api/panel/admin/exams/${examId}/sessions` + (draft.id ? '/' + draft.id : '');
      try {
        await panelApiDetailed<{ id: number }>(path, { method: draft.id ? 'PUT' : 'POST', body });
      } catch (err) {
        const c = conflictOf(err);
        if (c) {
          setConflict(c);
          return;
        }
        throw err;
      }
      await onSaved(`${draft.name.trim()} tersimpan.`);
    });

  return (
    <form
      ref={ref}
      noValidate
      class="card session-form"
      aria-label={draft.id ? `Ubah ${draft.name}` : 'Sesi baru'}
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <h2>{draft.id ? `Ubah ${draft.name}` : 'Sesi baru'}</h2>
      {attempts > 0 && (
        <Alert kind="info">{attempts} siswa sudah mulai di sesi ini. Jam, ruang, dan pengawas masih bisa diubah; sesinya tidak bisa dihapus.</Alert>
      )}
      <TextField id="session-name" label="Nama sesi" value={draft.name} onValue={(name) => onChange({ ...draft, name })} autoComplete="off" hint="Contoh: Sesi 2" />
      <TimeRange id="session" zone={zone} start={draft.start} end={draft.end} onChange={(start, end) => reschedule({ ...draft, start, end })} />
      <RoomPicker id="session-rooms" rooms={data.rooms} proctors={data.proctors} value={draft.rooms} onChange={(rooms) => reschedule({ ...draft, rooms })} />
      <SeatWarning
        outside={seatedOutside(participants, [
          ...data.sessions.filter((s) => s.id !== draft.id).map((s) => s.rooms.map((r) => r.room_name)),
          draft.rooms.map((r) => data.rooms.find((room) => room.id === r.room_id)?.name ?? ''),
        ])}
        total={participants.length}
        rooms={data.rooms}
        onAdd={(ids) => reschedule({ ...draft, rooms: withRooms(data.rooms, draft.rooms, ids) })}
      />
      <BusyWarning busy={busy} participants={participants} />
      {conflict && (
        <ConflictPanel
          message={conflict.message}
          conflict={conflict.conflict}
          hereLabel="Keluarkan dari ujian ini, lalu simpan"
          onExcludeHere={async () => {
            await excludeFrom(examId, conflict.conflict);
            await submit();
          }}
          onExcludeOther={async () => {
            await excludeFrom(conflict.conflict.other_exam_id, conflict.conflict);
            await submit();
          }}
          onClose={() => setConflict(null)}
        />
      )}
      {save.error && <Alert kind="error">{save.error}</Alert>}
      <div class="dialog-actions">
        <Button variant="secondary" onClick={onCancel} disabled={save.busy}>
          Batal
        </Button>
        <Button type="submit" busy={save.busy}>
          Simpan sesi
        </Button>
      </div>
    </form>
  );
}
