import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, TextField, useAction } from '../../shared/ui';
import { panelApi } from '../api';
import { Link } from '../router';
import { ConfirmBox, FormEnd, NameSuggestions, NearNameQuestion, SelectField, StudentPassword, useNearName } from './parts';
import './accounts.css';

export interface ClassSummary {
  class_name: string;
  students: number;
  without_password: number;
  simulation: number;
  inactive: number;
}

interface StudentRow {
  participant_no: string;
  name: string;
  class_name: string;
  room: string;
  active: boolean;
  has_password: boolean;
  simulation: boolean;
}

interface RoomRow {
  id: number;
  name: string;
  students: number;
  open: boolean;
}

type Open =
  | null
  | { kind: 'create' }
  | { kind: 'edit'; row: StudentRow }
  | { kind: 'active'; row: StudentRow }
  | { kind: 'reset'; row: StudentRow }
  | { kind: 'move' }
  | { kind: 'password'; who: string; password: string };

const studentPath = (no: string) => '/api/panel/admin/students/' + encodeURIComponent(no);

export function StudentsPage() {
  const [classes, setClasses] = useState<ClassSummary[] | null>(null);
  const [students, setStudents] = useState<StudentRow[] | null>(null);
  const [rooms, setRooms] = useState<RoomRow[]>([]);
  const [filter, setFilter] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [open, setOpen] = useState<Open>(null);
  const [done, setDone] = useState<string | null>(null);
  const load = useAction();

  const reload = (cls = filter) =>
    load.run(async () => {
      const [c, s, r] = await Promise.all([
        panelApi<{ classes: ClassSummary[] }>('/api/panel/admin/classes?all=1'),
        panelApi<{ students: StudentRow[] }>('/api/panel/admin/students?class=' + encodeURIComponent(cls)),
        panelApi<{ rooms: RoomRow[] }>('/api/panel/admin/rooms'),
      ]);
      setClasses(c.classes);
      setStudents(s.students);
      setRooms(r.rooms);
      setPicked((p) => p.filter((no) => s.students.some((row) => row.participant_no === no)));
    });
  useEffect(() => {
    reload();
  }, []);

  const close = () => setOpen(null);
  const classNames = (classes ?? []).map((c) => c.class_name);
  const finished = async (message: string | null, next: Open = null) => {
    setOpen(next);
    await reload();
    setDone(message);
  };
  const act = (o: Open) => {
    setDone(null);
    setOpen(o);
  };
  const roomOptions = [{ value: '', label: 'Tanpa ruang' }, ...rooms.map((r) => ({ value: r.name, label: r.name }))];

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Siswa</h1>
        <Button onClick={() => act({ kind: 'create' })}>Tambah siswa</Button>
      </div>
      <p class="muted">
        Nomor peserta dipakai siswa untuk masuk. Password awal tersimpan agar kartu login bisa dicetak ulang kapan saja.
      </p>
      {done && <Alert kind="success">{done}</Alert>}
      {load.error && (
        <>
          <Alert kind="error">{load.error}</Alert>
          <Button variant="secondary" onClick={() => reload()} busy={load.busy}>
            Coba lagi
          </Button>
        </>
      )}
      {classes && (
        <ClassSummaries
          classes={classes}
          current={filter}
          onPick={(cls) => {
            setFilter(cls);
            setPicked([]);
            reload(cls);
          }}
        />
      )}
      {!students && !load.error && <PageLoading />}
      {students && (
        <>
          <div class="toolbar">
            <span class="muted">{picked.length > 0 ? `${picked.length} siswa dipilih` : `${students.length} siswa`}</span>
            <Button variant="secondary" disabled={picked.length === 0} onClick={() => act({ kind: 'move' })}>
              Pindah kelas
            </Button>
            {filter && (
              <Link class="btn btn-secondary" href={'/panel/kartu?kelas=' + encodeURIComponent(filter)}>
                <span>Cetak kartu login {filter}</span>
              </Link>
            )}
          </div>
          <StudentTable
            rows={students}
            picked={picked}
            onPick={(no, on) => setPicked((p) => (on ? [...p, no] : p.filter((x) => x !== no)))}
            onAction={act}
          />
        </>
      )}

      <Dialog open={open?.kind === 'create'} title="Tambah siswa" onClose={close}>
        {open?.kind === 'create' && (
          <StudentForm
            roomOptions={roomOptions}
            classNames={classNames}
            defaultClass={filter}
            onCancel={close}
            submitLabel="Simpan siswa"
            onSubmit={async (input) => {
              const res = await panelApi<{ password: string }>('/api/panel/admin/students', { body: input });
              finished(null, { kind: 'password', who: `${input.name.trim()} (${input.participant_no.trim()})`, password: res.password });
            }}
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'edit'} title="Ubah data siswa" onClose={close}>
        {open?.kind === 'edit' && (
          <StudentForm
            row={open.row}
            roomOptions={roomOptions}
            classNames={classNames}
            onCancel={close}
            submitLabel="Simpan"
            onSubmit={async (input) => {
              const res = await panelApi<{ working: string[] }>(studentPath(open.row.participant_no), { method: 'PUT', body: input });
              finished(
                `Data ${open.row.participant_no} tersimpan.` +
                  (res.working.length > 0 ? ' Siswa ini sedang mengerjakan ujian; ujian yang berjalan tetap di ruang awalnya.' : ''),
              );
            }}
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'active'} title={open?.kind === 'active' && open.row.active ? 'Nonaktifkan siswa?' : 'Aktifkan siswa?'} onClose={close}>
        {open?.kind === 'active' && (
          <ConfirmBox
            onCancel={close}
            danger={open.row.active}
            confirmLabel={open.row.active ? 'Nonaktifkan' : 'Aktifkan'}
            onConfirm={async () => {
              await panelApi(studentPath(open.row.participant_no) + '/active', { body: { active: !open.row.active } });
              finished(`${open.row.name} ${open.row.active ? 'dinonaktifkan' : 'diaktifkan'}.`);
            }}
          >
            <p>
              <strong>{open.row.name}</strong> ({open.row.participant_no}){' '}
              {open.row.active ? 'tidak bisa masuk lagi dan langsung keluar dari perangkatnya.' : 'bisa masuk lagi dengan password yang sama.'}
            </p>
          </ConfirmBox>
        )}
      </Dialog>

      <Dialog open={open?.kind === 'reset'} title="Reset password siswa?" onClose={close}>
        {open?.kind === 'reset' && (
          <ConfirmBox
            onCancel={close}
            confirmLabel="Reset password"
            onConfirm={async () => {
              const res = await panelApi<{ password: string }>(studentPath(open.row.participant_no) + '/password', { method: 'POST' });
              finished(null, { kind: 'password', who: `${open.row.name} (${open.row.participant_no})`, password: res.password });
            }}
          >
            <p>
              Server membuat password baru untuk <strong>{open.row.name}</strong>. Password lama tidak berlaku lagi; kartu login
              perlu dicetak ulang.
            </p>
          </ConfirmBox>
        )}
      </Dialog>

      <Dialog open={open?.kind === 'move'} title="Pindah kelas" onClose={close}>
        {open?.kind === 'move' && (
          <MoveForm
            count={picked.length}
            classNames={classNames}
            onCancel={close}
            onSubmit={async (className) => {
              const res = await panelApi<{ moved: number }>('/api/panel/admin/students/move', {
                body: { participant_nos: picked, class_name: className },
              });
              setPicked([]);
              finished(`${res.moved} siswa dipindah ke kelas ${className.trim()}.`);
            }}
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'password'} title="Password siswa" onClose={close}>
        {open?.kind === 'password' && <StudentPassword who={open.who} password={open.password} onClose={close} />}
      </Dialog>
    </section>
  );
}

function ClassSummaries({ classes, current, onPick }: { classes: ClassSummary[]; current: string; onPick: (cls: string) => void }) {
  if (classes.length === 0) return <p>Belum ada siswa. Tambahkan siswa satu per satu dengan tombol Tambah siswa.</p>;
  return (
    <div class="class-chips" role="group" aria-label="Pilih kelas">
      <button type="button" class={`chip${current === '' ? ' chip-selected' : ''}`} aria-pressed={current === ''} onClick={() => onPick('')}>
        Semua kelas
      </button>
      {classes.map((c) => (
        <button
          type="button"
          key={c.class_name}
          class={`chip${current === c.class_name ? ' chip-selected' : ''}`}
          aria-pressed={current === c.class_name}
          onClick={() => onPick(c.class_name)}
          title={`${c.students} aktif, ${c.inactive} nonaktif, ${c.without_password} tanpa password, ${c.simulation} simulasi`}
        >
          <strong>{c.class_name}</strong> <span class="chip-count">{c.students}</span>
          {c.without_password > 0 && <span class="chip-warn"> · {c.without_password} tanpa password</span>}
          {c.inactive > 0 && <span class="chip-note"> · {c.inactive} nonaktif</span>}
        </button>
      ))}
    </div>
  );
}

function StudentTable({
  rows,
  picked,
  onPick,
  onAction,
}: {
  rows: StudentRow[];
  picked: string[];
  onPick: (no: string, on: boolean) => void;
  onAction: (open: Open) => void;
}) {
  if (rows.length === 0) return <p>Belum ada siswa di kelas ini.</p>;
  return (
    <table class="data-table student-table">
      <thead>
        <tr>
          <th scope="col">
            <span class="visually-hidden">Pilih</span>
          </th>
          <th scope="col">Nama</th>
          <th scope="col">No. peserta</th>
          <th scope="col">Kelas</th>
          <th scope="col">Ruang</th>
          <th scope="col">Status</th>
          <th scope="col">
            <span class="visually-hidden">Tindakan</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => (
          <tr key={row.participant_no} data-participant={row.participant_no} class={row.active ? '' : 'inactive'}>
            <td class="pick">
              <input
                type="checkbox"
                aria-label={`Pilih ${row.name}`}
                checked={picked.includes(row.participant_no)}
                onChange={(e) => onPick(row.participant_no, (e.currentTarget as HTMLInputElement).checked)}
              />
            </td>
            <td data-label="Nama">
              <strong>{row.name}</strong>
              {row.simulation && <span class="tag tag-me">simulasi</span>}
            </td>
            <td data-label="No. peserta" class="nowrap">
              <code>{row.participant_no}</code>
            </td>
            <td data-label="Kelas" class="nowrap">
              {row.class_name}
            </td>
            <td data-label="Ruang">{row.room || <span class="muted">–</span>}</td>
            <td data-label="Status">
              <span class={`tag ${row.active ? 'tag-ok' : 'tag-off'}`}>{row.active ? 'Aktif' : 'Nonaktif'}</span>
              {!row.has_password && <span class="tag tag-off">password tidak diketahui</span>}
            </td>
            <td class="actions">
              <Button variant="ghost" onClick={() => onAction({ kind: 'edit', row })} aria-label={`Ubah ${row.participant_no}`}>
                Ubah
              </Button>
              <Button variant="ghost" onClick={() => onAction({ kind: 'reset', row })} aria-label={`Reset password ${row.participant_no}`}>
                Reset password
              </Button>
              <Button
                variant="ghost"
                onClick={() => onAction({ kind: 'active', row })}
                aria-label={`${row.active ? 'Nonaktifkan' : 'Aktifkan'} ${row.participant_no}`}
              >
                {row.active ? 'Nonaktifkan' : 'Aktifkan'}
              </Button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

interface StudentInput {
  participant_no: string;
  name: string;
  class_name: string;
  room: string;
  password: string;
}

function StudentForm({
  row,
  roomOptions,
  classNames,
  defaultClass = '',
  onSubmit,
  onCancel,
  submitLabel,
}: {
  row?: StudentRow;
  roomOptions: { value: string; label: string }[];
  classNames: string[];
  defaultClass?: string;
  onSubmit: (input: StudentInput) => Promise<void>;
  onCancel: () => void;
  submitLabel: string;
}) {
  const [no, setNo] = useState(row?.participant_no ?? '');
  const [name, setName] = useState(row?.name ?? '');
  const [cls, setCls] = useState(row?.class_name ?? defaultClass);
  const [room, setRoom] = useState(row?.room ?? '');
  const [password, setPassword] = useState('');
  const { busy, error, run } = useAction();
  const near = useNearName(classNames);
  const save = (className: string) => run(() => onSubmit({ participant_no: no, name, class_name: className, room, password }));
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (near.ask(cls)) save(cls);
      }}
    >
      {row ? (
        <p>
          No. peserta: <code>{row.participant_no}</code> <span class="hint">(tidak bisa diubah)</span>
        </p>
      ) : (
        <TextField
          id="student-no"
          label="Nomor peserta"
          value={no}
          onValue={setNo}
          autoCapitalize="off"
          spellcheck={false}
          autoComplete="off"
          hint="Huruf, angka, titik, garis bawah, atau minus; tanpa spasi. Contoh: 2024-001"
          autoFocus
        />
      )}
      <TextField id="student-name" label="Nama lengkap" value={name} onValue={setName} autoComplete="off" autoFocus={!!row} />
      <TextField
        id="student-class"
        label="Kelas"
        value={cls}
        onValue={(v) => {
          near.clear();
          setCls(v);
        }}
        autoComplete="off"
        list="student-classes"
        hint="Contoh: IX-1"
      />
      <NameSuggestions id="student-classes" names={classNames} />
      {near.question && (
        <NearNameQuestion
          what="kelas"
          question={near.question}
          onUse={(name) => {
            near.clear();
            setCls(name);
            save(name);
          }}
          onKeep={() => {
            near.clear();
            save(cls);
          }}
        />
      )}
      <SelectField id="student-room" label="Ruang ujian" value={room} onValue={setRoom} options={roomOptions} />
      {!row && (
        <TextField
          id="student-password"
          label="Password (boleh kosong)"
          value={password}
          onValue={setPassword}
          autoCapitalize="off"
          spellcheck={false}
          autoComplete="off"
          hint="Kosongkan agar dibuat otomatis (6 karakter)."
        />
      )}
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel={submitLabel} />
    </form>
  );
}

function MoveForm({
  count,
  classNames,
  onSubmit,
  onCancel,
}: {
  count: number;
  classNames: string[];
  onSubmit: (cls: string) => Promise<void>;
  onCancel: () => void;
}) {
  const [cls, setCls] = useState('');
  const { busy, error, run } = useAction();
  const near = useNearName(classNames);
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (near.ask(cls)) run(() => onSubmit(cls));
      }}
    >
      <p>{count} siswa dipilih.</p>
      <TextField
        id="move-class"
        label="Kelas tujuan"
        value={cls}
        onValue={(v) => {
          near.clear();
          setCls(v);
        }}
        autoComplete="off"
        list="move-classes"
        autoFocus
      />
      <NameSuggestions id="move-classes" names={classNames} />
      {near.question && (
        <NearNameQuestion
          what="kelas"
          question={near.question}
          onUse={(name) => {
            near.clear();
            setCls(name);
            run(() => onSubmit(name));
          }}
          onKeep={() => {
            near.clear();
            run(() => onSubmit(cls));
          }}
        />
      )}
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel="Pindahkan" />
    </form>
  );
}
