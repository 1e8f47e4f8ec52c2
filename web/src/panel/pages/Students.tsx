import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, TextField, useAction } from '../../shared/ui';
import { panelApi, panelDownload } from '../api';
import { Link } from '../router';
import { STUDENT_IMPORT_PATH } from './StudentImport';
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
  | { kind: 'bulk'; action: 'password' | 'off' | 'on' }
  | { kind: 'promote' }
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
  const exporting = useAction();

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
        <div class="toolbar">
          <Link class="btn btn-secondary" href={STUDENT_IMPORT_PATH}>
            <span>Import dari Excel</span>
          </Link>
          <Button
            variant="secondary"
            busy={exporting.busy}
            disabled={!classes || classes.length === 0}
            onClick={() =>
              exporting.run(async () => {
                const chosen = filter ? [filter] : (classes ?? []).map((c) => c.class_name);
                const q = chosen.map((c) => 'class=' + encodeURIComponent(c)).join('&') + '&status=aktif&status=simulasi&status=nonaktif';
                await panelDownload('/api/panel/admin/students/export.xlsx?' + q, 'data-siswa.xlsx');
              })
            }
          >
            Unduh data siswa
          </Button>
          <Button variant="secondary" disabled={!classes || classes.length === 0} onClick={() => act({ kind: 'promote' })}>
            Kenaikan kelas
          </Button>
          <Button onClick={() => act({ kind: 'create' })}>Tambah siswa</Button>
        </div>
      </div>
      {exporting.error && <Alert kind="error">{exporting.error}</Alert>}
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
            <Button variant="secondary" disabled={picked.length === 0} onClick={() => act({ kind: 'bulk', action: 'password' })}>
              Reset password terpilih
            </Button>
            <Button variant="secondary" disabled={picked.length === 0} onClick={() => act({ kind: 'bulk', action: 'off' })}>
              Nonaktifkan terpilih
            </Button>
            <Button variant="secondary" disabled={picked.length === 0} onClick={() => act({ kind: 'bulk', action: 'on' })}>
              Aktifkan terpilih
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

      <Dialog
        open={open?.kind === 'bulk'}
        title={
          open?.kind === 'bulk'
            ? open.action === 'password'
              ? 'Reset password siswa terpilih?'
              : open.action === 'off'
                ? 'Nonaktifkan siswa terpilih?'
                : 'Aktifkan siswa terpilih?'
            : ''
        }
        onClose={close}
      >
        {open?.kind === 'bulk' && (
          <ConfirmBox
            onCancel={close}
            danger={open.action === 'off'}
            confirmLabel={open.action === 'password' ? 'Reset password' : open.action === 'off' ? 'Nonaktifkan' : 'Aktifkan'}
            onConfirm={async () => {
              const numbers = picked.join('\n');
              const res =
                open.action === 'password'
                  ? await panelApi<BulkResult>('/api/panel/admin/bulk-students/password', { body: { numbers } })
                  : await panelApi<BulkResult>('/api/panel/admin/bulk-students/active', { body: { numbers, active: open.action === 'on' } });
              setPicked([]);
              finished(bulkMessage(open.action, res));
            }}
          >
            <p>
              {picked.length} siswa dipilih.{' '}
              {open.action === 'password'
                ? 'Setiap siswa mendapat password baru dan keluar dari perangkatnya; cetak ulang kartu login kelasnya.'
                : open.action === 'off'
                  ? 'Siswa tidak bisa masuk lagi dan langsung keluar dari perangkatnya.'
                  : 'Siswa bisa masuk lagi dengan password yang sama.'}{' '}
              Siswa yang sedang mengerjakan ujian dilewati.
            </p>
          </ConfirmBox>
        )}
      </Dialog>

      <Dialog open={open?.kind === 'promote'} title="Kenaikan kelas" onClose={close}>
        {open?.kind === 'promote' && (
          <PromoteForm
            classes={(classes ?? []).filter((c) => c.students > 0).map((c) => c.class_name)}
            onCancel={close}
            onSubmit={async (steps, graduateClass) => {
              const res = await panelApi<{ moved: number; graduated: number }>('/api/panel/admin/students/promote', {
                body: { steps, graduate_class: graduateClass },
              });
              finished(`Kenaikan kelas tersimpan: ${res.moved} siswa naik kelas, ${res.graduated} siswa lulus (dinonaktifkan).`);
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

interface BulkResult {
  done: number;
  skipped: { participant_no: string; name: string; reason: string }[];
  unknown: string[];
  classes: string[];
}

function bulkMessage(action: 'password' | 'off' | 'on', r: BulkResult): string {
  const verb = action === 'password' ? 'mendapat password baru' : action === 'off' ? 'nonaktif' : 'aktif';
  let text = `${r.done} siswa ${verb}.`;
  if (action === 'password' && r.classes.length > 0) text += ` Cetak ulang kartu login kelas ${r.classes.join(', ')}.`;
  if (r.skipped.length > 0) text += ` Dilewati: ${r.skipped.map((s) => `${s.name} (${s.participant_no}) ${s.reason}`).join('; ')}.`;
  if (r.unknown.length > 0) text += ` Tidak ditemukan: ${r.unknown.join(', ')}.`;
  return text;
}

interface PlanRow {
  from: string;
  to: string;
  graduate: boolean;
}

// The promotion plan: every class with its next class, or graduation; a class left empty stays.
// "IX-1" suggests "X-1" and the like where the class starts with a Roman numeral.
function nextClass(cls: string): string {
  const roman = ['I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X', 'XI', 'XII'];
  const m = /^(XII|XI|X|IX|VIII|VII|VI|V|IV|III|II|I)(\b.*)$/.exec(cls);
  if (!m) return '';
  const i = roman.indexOf(m[1]);
  return i >= 0 && i + 1 < roman.length ? roman[i + 1] + m[2] : '';
}

function PromoteForm({
  classes,
  onSubmit,
  onCancel,
}: {
  classes: string[];
  onSubmit: (steps: PlanRow[], graduateClass: string) => Promise<void>;
  onCancel: () => void;
}) {
  const [plan, setPlan] = useState<PlanRow[]>(() =>
    classes.map((c) => ({ from: c, to: nextClass(c), graduate: false })),
  );
  const [graduateClass, setGraduateClass] = useState(`Lulus ${new Date().getFullYear()}`);
  const { busy, error, run } = useAction();
  const set = (i: number, row: Partial<PlanRow>) => setPlan((p) => p.map((r, j) => (j === i ? { ...r, ...row } : r)));
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        run(() => onSubmit(plan, graduateClass));
      }}
    >
      <p>
        Semua siswa aktif di setiap kelas pindah ke kelas tujuannya sekaligus. Kosongkan tujuan agar kelas itu tidak berubah; centang
        Lulus untuk tingkat akhir (siswanya dinonaktifkan). Tidak ada yang diubah bila ada siswa yang sedang ujian.
      </p>
      <table class="data-table promote-table">
        <thead>
          <tr>
            <th scope="col">Kelas</th>
            <th scope="col">Kelas tujuan</th>
            <th scope="col">Lulus</th>
          </tr>
        </thead>
        <tbody>
          {plan.map((r, i) => (
            <tr key={r.from} data-class={r.from}>
              <td>{r.from}</td>
              <td>
                <input
                  type="text"
                  aria-label={`Kelas tujuan ${r.from}`}
                  value={r.graduate ? graduateClass : r.to}
                  disabled={r.graduate}
                  onInput={(e) => set(i, { to: (e.currentTarget as HTMLInputElement).value })}
                />
              </td>
              <td>
                <input
                  type="checkbox"
                  aria-label={`${r.from} lulus`}
                  checked={r.graduate}
                  onChange={(e) => set(i, { graduate: (e.currentTarget as HTMLInputElement).checked })}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <TextField id="graduate-class" label="Kelas untuk lulusan" value={graduateClass} onValue={setGraduateClass} autoComplete="off" />
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel="Jalankan kenaikan kelas" />
    </form>
  );
}
