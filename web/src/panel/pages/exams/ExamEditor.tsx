import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError } from '../../../shared/api';
import { CODES } from '../../../shared/contract/api';
import { Alert, Button, Field, PageLoading, TextField, useAction } from '../../../shared/ui';
import { panelApi, panelApiDetailed } from '../../api';
import { Link, navigate } from '../../router';
import { formatPoints } from '../bank/types';
import { LoadError } from '../parts';
import { flashExams } from './Exams';
import { loadExam } from './load';
import { BusyWarning, ConflictPanel, conflictOf, excludeFrom, loadZone, RoomPicker, SeatWarning, TimeRange, useBusy } from './parts';
import { firstSlot, fromInput, span, type Zone } from './time';
import {
  EXAMS_PATH,
  examHref,
  parseNumbers,
  participantsOf,
  seatedOutside,
  SESSIONS_PATH,
  withRooms,
  type Conflict,
  type ExamInput,
  type ExamList,
  type ExamSummary,
  type SessionRoomInput,
  type StudentRow,
} from './types';
import './exams.css';

// The form as typed: numbers stay text until saving, participant numbers stay as pasted.
interface Draft {
  title: string;
  subject: string;
  duration: string;
  package_id: number;
  group_id: number;
  shuffle_questions: boolean;
  shuffle_options: boolean;
  simulation: boolean;
  classes: string[];
  students: string;
  excluded: string;
  lock_off: boolean;
  lock_after: string;
  start: string;
  end: string;
  rooms: SessionRoomInput[];
}

function draftOf(exam: ExamSummary): Draft {
  return {
    title: exam.title,
    subject: exam.subject,
    duration: String(exam.duration_minutes),
    package_id: exam.package_id,
    group_id: exam.group_id,
    shuffle_questions: exam.shuffle_questions,
    shuffle_options: exam.shuffle_options,
    simulation: exam.simulation,
    classes: exam.classes,
    students: exam.students.join('\n'),
    excluded: exam.excluded.join('\n'),
    lock_off: exam.lock_off,
    lock_after: String(exam.lock_after_seconds),
    start: '',
    end: '',
    rooms: [],
  };
}

// A new exam starts in the school day's next free hour (see firstSlot).
function newDraft(now: number, zone: Zone): Draft {
  const slot = firstSlot(now, zone);
  return {
    title: '',
    subject: '',
    duration: '90',
    package_id: 0,
    group_id: 0,
    shuffle_questions: true,
    shuffle_options: true,
    simulation: false,
    classes: [],
    students: '',
    excluded: '',
    lock_off: false,
    lock_after: '5',
    start: slot.start,
    end: slot.end,
    rooms: [],
  };
}

// An integer as typed; anything else goes to the server as 0, which refuses it with its message.
function whole(text: string): number {
  const n = Number(text.trim());
  return Number.isInteger(n) ? n : 0;
}

function inputOf(d: Draft, zone: Zone, withSchedule: boolean): ExamInput {
  const input: ExamInput = {
    title: d.title,
    subject: d.subject,
    duration_minutes: whole(d.duration),
    package_id: d.package_id,
    group_id: d.group_id,
    shuffle_questions: d.shuffle_questions,
    shuffle_options: d.shuffle_options,
    simulation: d.simulation,
    classes: d.classes,
    students: parseNumbers(d.students),
    excluded: parseNumbers(d.excluded),
    lock_off: d.lock_off,
    lock_after_seconds: whole(d.lock_after),
  };
  if (withSchedule) {
    input.starts_at = fromInput(d.start, zone);
    input.ends_at = fromInput(d.end, zone);
    if (d.rooms.length > 0) input.rooms = d.rooms;
  }
  return input;
}

const FROZEN_TEXT = 'paket soal, durasi, pengacakan, dan penanda simulasi tidak bisa diubah lagi';

// Creates an exam with its first session, or changes one; the sessions after the first have their
// own page.
export function ExamEditorPage({ id, group }: { id: number | null; group: string }) {
  const [list, setList] = useState<ExamList | null>(null);
  const [exam, setExam] = useState<ExamSummary | null>(null);
  const [students, setStudents] = useState<StudentRow[]>([]);
  const [zone, setZone] = useState<Zone | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [conflict, setConflict] = useState<{ message: string; conflict: Conflict } | null>(null);
  const load = useAction();
  const save = useAction();
  const conflictRef = useRef<HTMLDivElement>(null);

  const reload = () =>
    load.run(async () => {
      const [found, s, z] = await Promise.all([
        id ? loadExam(id, group) : panelApi<ExamList>('/api/panel/admin/exams').then((list) => ({ list, exam: null })),
        panelApi<{ students: StudentRow[] }>('/api/panel/admin/students'),
        loadZone(),
      ]);
      setList(found.list);
      setExam(found.exam);
      setStudents(s.students);
      setZone(z);
      setDraft(found.exam ? draftOf(found.exam) : newDraft(found.list.server_now, z));
    });
  useEffect(() => {
    reload();
  }, []);

  useEffect(() => {
    if (conflict) conflictRef.current?.scrollIntoView({ block: 'start', behavior: 'smooth' });
  }, [conflict]);

  const d = draft;
  const participants = useMemo(
    () =>
      d
        ? participantsOf(
            { classes: d.classes, students: parseNumbers(d.students), excluded: parseNumbers(d.excluded), simulation: d.simulation },
            students,
          )
        : [],
    [d?.classes, d?.students, d?.excluded, d?.simulation, students],
  );
  // Who of them sits in none of the sessions' rooms: the first session being written, or the
  // exam's sessions as saved.
  const outside = useMemo(() => {
    if (!d || !list) return [];
    const sessions = exam
      ? exam.sessions.map((s) => s.rooms.map((r) => r.room))
      : [d.rooms.map((r) => list.rooms.find((room) => room.id === r.room_id)?.name ?? '')];
    return seatedOutside(participants, sessions);
  }, [participants, d?.rooms, exam, list]);
  const windows: [number, number][] =
    !d || !zone || !list
      ? []
      : exam
        ? exam.sessions.filter((s) => !s.closed && s.ends_at > list.server_now).map((s) => [s.starts_at, s.ends_at])
        : [[fromInput(d.start, zone), fromInput(d.end, zone)]];
  const busy = useBusy(id ?? 0, windows);

  if (!list || !zone || !d) {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">{id ? 'Ubah ujian' : 'Ujian baru'}</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={() => reload()} /> : <PageLoading />}
      </section>
    );
  }

  const frozen = !!exam && exam.attempts > 0;
  // A refusal speaks of the schedule as it was sent: once the time, the rooms or the participants
  // change it no longer holds, and the next save checks again.
  const scheduleKeys: (keyof Draft)[] = ['start', 'end', 'rooms', 'classes', 'students', 'excluded', 'simulation'];
  const set = <K extends keyof Draft>(key: K) => (value: Draft[K]) => {
    if (scheduleKeys.includes(key)) setConflict(null);
    setDraft((old) => (old ? { ...old, [key]: value } : old));
  };
  const pkg = list.packages.find((p) => p.id === d.package_id);
  const pickPackage = (value: string) => {
    const chosen = list.packages.find((p) => String(p.id) === value);
    setDraft((old) =>
      old
        ? {
            ...old,
            package_id: chosen?.id ?? 0,
            // A new exam takes its subject and title from the package until the administrator types their own.
            subject: old.subject.trim() === '' && chosen ? chosen.subject : old.subject,
            title: old.title.trim() === '' && chosen && !exam ? chosen.name : old.title,
          }
        : old,
    );
  };

  // Classes of the list, plus any the exam names that has no active student left.
  const classes = [
    ...list.classes,
    ...d.classes.filter((c) => !list.classes.some((x) => x.class_name === c)).map((c) => ({ class_name: c, students: 0, simulation: 0 })),
  ];
  const known = new Set(students.map((s) => s.participant_no));
  const unknownListed = parseNumbers(d.students).filter((n) => !known.has(n));
  const unknownExcluded = parseNumbers(d.excluded).filter((n) => !known.has(n));
  const listedAndExcluded = parseNumbers(d.excluded).filter((n) => parseNumbers(d.students).includes(n));
  const groups = list.groups.filter((g) => !g.archived || g.id === exam?.group_id);

  const send = (next: Draft) =>
    save.run(async () => {
      setConflict(null);
      const path = id ? '/api/panel/admin/exams/' + id : '/api/panel/admin/exams';
      try {
        await panelApiDetailed<{ id: number }>(path, { method: id ? 'PUT' : 'POST', body: inputOf(next, zone, !id) });
      } catch (err) {
        const c = conflictOf(err);
        if (c) {
          setConflict(c);
          return;
        }
        // Someone started the exam while it was being edited: its frozen fields go back to what is stored.
        if (id && exam && err instanceof ApiError && err.code === CODES.examStarted) {
          const again = await loadExam(id, group).catch(() => null);
          if (again) {
            setExam(again.exam);
            const stored = draftOf(again.exam);
            setDraft((old) =>
              old
                ? {
                    ...old,
                    package_id: stored.package_id,
                    duration: stored.duration,
                    shuffle_questions: stored.shuffle_questions,
                    shuffle_options: stored.shuffle_options,
                    simulation: stored.simulation,
                  }
                : old,
            );
          }
        }
        throw err;
      }
      flashExams(id ? `Perubahan ${next.title.trim()} tersimpan.` : `Ujian ${next.title.trim()} dibuat.`);
      navigate(group ? `${EXAMS_PATH}?grup=${encodeURIComponent(group)}` : EXAMS_PATH);
    });

  // The conflict's students go into this form's exclusion list and the form is saved again.
  const excludeHere = async () => {
    if (!conflict) return;
    const merged = [...new Set([...parseNumbers(d.excluded), ...conflict.conflict.students.map((s) => s.participant_no)])];
    const next = { ...d, excluded: merged.join('\n') };
    setDraft(next);
    await send(next);
  };
  const excludeOther = async () => {
    if (!conflict) return;
    await excludeFrom(conflict.conflict.other_exam_id, conflict.conflict);
    await send(d);
  };

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">{exam ? `Ubah ujian: ${exam.title}` : 'Ujian baru'}</h1>
        <Link class="btn btn-secondary" href={group ? `${EXAMS_PATH}?grup=${encodeURIComponent(group)}` : EXAMS_PATH}>
          <span>Kembali ke jadwal</span>
        </Link>
      </div>
      {frozen && (
        <Alert kind="info">
          Ujian ini sudah dikerjakan {exam!.attempts} siswa: {FROZEN_TEXT}. Judul, mapel, grup, peserta, dan batas keluar halaman masih
          bisa diubah.
        </Alert>
      )}
      <form
        noValidate
        class="exam-form"
        aria-label="Data ujian"
        onSubmit={(e) => {
          e.preventDefault();
          send(d);
        }}
      >
        <div class="exam-form-grid">
          <div class="card form-card">
            <h2>Ujian</h2>
            <TextField id="exam-title" label="Judul ujian" value={d.title} onValue={set('title')} autoComplete="off" hint="Contoh: PTS Matematika Kelas X" />
            <TextField id="exam-subject" label="Mapel" value={d.subject} onValue={set('subject')} autoComplete="off" />
            {groups.length > 0 && (
              <Field id="exam-group" label="Grup ujian" hint="Mengelompokkan ujian satu periode, mis. PTS Ganjil.">
                <select id="exam-group" value={String(d.group_id)} onChange={(e) => set('group_id')(Number((e.currentTarget as HTMLSelectElement).value))}>
                  <option value="0">Tanpa grup</option>
                  {groups.map((g) => (
                    <option key={g.id} value={String(g.id)}>
                      {g.name}
                      {g.archived ? ' (arsip)' : ''}
                    </option>
                  ))}
                </select>
              </Field>
            )}

            <h2>Soal</h2>
            {list.packages.length === 0 ? (
              <Alert kind="warning">Belum ada paket soal. Guru menyusun paket di menu Paket soal; setelah itu ujian bisa dibuat.</Alert>
            ) : (
              <Field
                id="exam-package"
                label="Paket soal"
                hint={
                  pkg ? (
                    <span class="package-facts">
                      <strong>
                        {pkg.questions} soal · total bobot {formatPoints(pkg.total_points)}
                      </strong>
                      {pkg.subject && ` · ${pkg.subject}`}
                      {pkg.class_name && ` · kelas ${pkg.class_name}`}
                      {` · dibuat ${pkg.created_by}`}
                    </span>
                  ) : exam && exam.package_id ? (
                    `${exam.package_name} · ${exam.questions} soal`
                  ) : (
                    'Soal ujian disalin dari paket ini; perubahan paket ikut berlaku sampai siswa mulai mengerjakan.'
                  )
                }
              >
                <select id="exam-package" value={String(d.package_id)} disabled={frozen} onChange={(e) => pickPackage((e.currentTarget as HTMLSelectElement).value)}>
                  <option value="0">Pilih paket…</option>
                  {list.packages.map((p) => (
                    <option key={p.id} value={String(p.id)}>
                      {p.name} — {p.questions} soal · bobot {formatPoints(p.total_points)}
                    </option>
                  ))}
                </select>
              </Field>
            )}
            <TextField
              id="exam-duration"
              label="Durasi (menit)"
              value={d.duration}
              onValue={set('duration')}
              inputMode="numeric"
              autoComplete="off"
              disabled={frozen}
              hint="5–600 menit, dihitung sejak siswa mulai."
            />
            <div class="choices">
              <Switch label="Acak urutan soal" checked={d.shuffle_questions} onChange={set('shuffle_questions')} disabled={frozen} />
              <Switch label="Acak urutan pilihan jawaban" checked={d.shuffle_options} onChange={set('shuffle_options')} disabled={frozen} />
            </div>

            <h2>Layar siswa</h2>
            <div class="choices">
              <Switch
                label="Jangan kunci layar saat siswa keluar halaman"
                detail="Keluar halaman tetap dicatat untuk proktor."
                checked={d.lock_off}
                onChange={set('lock_off')}
              />
            </div>
            {!d.lock_off && (
              <TextField
                id="exam-lock"
                label="Kunci layar setelah keluar halaman (detik)"
                value={d.lock_after}
                onValue={set('lock_after')}
                inputMode="numeric"
                autoComplete="off"
                hint="3–60 detik. Layar yang terkunci dibuka proktor."
              />
            )}
          </div>

          <div class="card form-card">
            <h2>Peserta</h2>
            <p class="participant-count" aria-live="polite">
              <strong>{participants.length - outside.length} siswa aktif ikut</strong>
              {outside.length > 0 && <span class="muted"> · {outside.length} lainnya tidak bisa mulai (lihat Ruang dan pengawas)</span>}
              {d.classes.length === 0 && parseNumbers(d.students).length === 0 && (
                <span class="muted"> · tanpa kelas dan siswa tertentu: {d.simulation ? 'semua akun simulasi' : 'semua siswa'} ikut</span>
              )}
            </p>
            <div class="choices">
              <Switch
                label="Ujian simulasi (gladi)"
                detail="Hanya akun simulasi yang ikut, ditambah siswa yang ditulis di Siswa tertentu."
                checked={d.simulation}
                onChange={set('simulation')}
                disabled={frozen}
              />
            </div>
            {classes.length > 0 && (
              <fieldset class="choices">
                <legend>Kelas</legend>
                <div class="class-picks">
                  {classes.map((c) => {
                    const on = d.classes.includes(c.class_name);
                    return (
                      <label key={c.class_name} class="choice">
                        <input
                          type="checkbox"
                          checked={on}
                          onChange={(e) => {
                            const checked = (e.currentTarget as HTMLInputElement).checked;
                            set('classes')(checked ? [...d.classes, c.class_name].sort() : d.classes.filter((x) => x !== c.class_name));
                          }}
                        />
                        <span>
                          {c.class_name}
                          <small>
                            {c.students} siswa{c.simulation > 0 ? ` · ${c.simulation} simulasi` : ''}
                          </small>
                        </span>
                      </label>
                    );
                  })}
                </div>
              </fieldset>
            )}
            <NumbersField
              id="exam-students"
              label="Siswa tertentu"
              value={d.students}
              onValue={set('students')}
              hint="Nomor peserta, satu per baris atau dipisah spasi/koma (bisa ditempel dari spreadsheet). Mereka ikut walau kelasnya tidak dicentang."
              unknown={unknownListed}
            />
            <NumbersField
              id="exam-excluded"
              label="Dikeluarkan"
              value={d.excluded}
              onValue={set('excluded')}
              hint="Siswa kelas terpilih yang tidak ikut ujian ini."
              unknown={unknownExcluded}
              note={
                listedAndExcluded.length > 0
                  ? `Tetap ikut karena ditulis di Siswa tertentu: ${listedAndExcluded.slice(0, 5).join(', ')}${listedAndExcluded.length > 5 ? ', …' : ''}.`
                  : undefined
              }
            />

            <h2>{exam ? 'Sesi' : 'Sesi pertama'}</h2>
            {exam ? (
              <>
                <ul class="session-briefs">
                  {exam.sessions.map((s, i) => (
                    <li key={i} class={s.closed ? 'is-closed' : ''}>
                      <span class="session-when">
                        <strong>{s.name}</strong> {span(s.starts_at, s.ends_at, zone, true)}
                      </span>
                      <span class="session-rooms">{s.rooms.length === 0 ? 'Semua ruang' : s.rooms.map((r) => r.room).join(', ')}</span>
                    </li>
                  ))}
                </ul>
                <SeatWarning outside={outside} total={participants.length} rooms={list.rooms} />
                <p>
                  <Link href={examHref(SESSIONS_PATH, exam.id, group)}>Atur sesi, jam, ruang, dan pengawas</Link>
                </p>
              </>
            ) : (
              <>
                <TimeRange
                  id="exam-session"
                  zone={zone}
                  start={d.start}
                  end={d.end}
                  onChange={(start, end) => {
                    setConflict(null);
                    setDraft({ ...d, start, end });
                  }}
                />
                <RoomPicker id="exam-rooms" rooms={list.rooms} proctors={list.proctors} value={d.rooms} onChange={set('rooms')} />
                <SeatWarning
                  outside={outside}
                  total={participants.length}
                  rooms={list.rooms}
                  onAdd={(ids) => set('rooms')(withRooms(list.rooms, d.rooms, ids))}
                />
                <p class="hint">Sesi berikutnya (mis. Sesi 2 untuk kelas lain) ditambahkan setelah ujian disimpan.</p>
              </>
            )}
          </div>
        </div>

        <BusyWarning busy={busy} participants={participants} />
        <div ref={conflictRef}>
          {conflict && (
            <ConflictPanel
              message={conflict.message}
              conflict={conflict.conflict}
              hereLabel="Keluarkan dari ujian ini, lalu simpan"
              onExcludeHere={excludeHere}
              onExcludeOther={excludeOther}
              onClose={() => setConflict(null)}
            />
          )}
        </div>
        {save.error && <Alert kind="error">{save.error}</Alert>}
        <div class="save-bar">
          <Button type="submit" busy={save.busy}>
            {exam ? 'Simpan perubahan' : 'Simpan ujian'}
          </Button>
        </div>
      </form>
    </section>
  );
}

function Switch({
  label,
  detail,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  detail?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <label class={`choice${disabled ? ' is-disabled' : ''}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
      <span>
        {label}
        {detail && <small>{detail}</small>}
      </span>
    </label>
  );
}

function NumbersField({
  id,
  label,
  value,
  onValue,
  hint,
  unknown,
  note,
}: {
  id: string;
  label: string;
  value: string;
  onValue: (v: string) => void;
  hint: string;
  unknown: string[];
  note?: string;
}) {
  const count = parseNumbers(value).length;
  return (
    <Field id={id} label={count > 0 ? `${label} (${count})` : label} hint={hint}>
      <textarea
        id={id}
        rows={3}
        value={value}
        spellcheck={false}
        autocapitalize="off"
        aria-describedby={id + '-hint'}
        onInput={(e) => onValue((e.currentTarget as HTMLTextAreaElement).value)}
      />
      {unknown.length > 0 && (
        <p class="field-warning">
          Tidak dikenal: {unknown.slice(0, 5).join(', ')}
          {unknown.length > 5 ? ` (+${unknown.length - 5} lagi)` : ''}.
        </p>
      )}
      {note && <p class="field-note">{note}</p>}
    </Field>
  );
}
