import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, Field, PageLoading, TextField, useAction } from '../../shared/ui';
import { panelApi } from '../api';
import { ConfirmBox, FormEnd, NameSuggestions, NearNameQuestion, SelectField, useNearName } from './parts';
import type { ClassSummary } from './Students';
import './accounts.css';

interface RoomRow {
  id: number;
  name: string;
  students: number;
  open: boolean;
}

type Open = null | { kind: 'create' } | { kind: 'rename'; room: RoomRow } | { kind: 'delete'; room: RoomRow } | { kind: 'assign'; room: RoomRow };

// "Ruang Lab 1" in a message, but a room already named "Ruang Kelas XI-2" is not called "Ruang" twice.
function roomLabel(name: string): string {
  return /^ruang(\s|$)/i.test(name) ? name : `Ruang ${name}`;
}

// The administrator's rooms: names, how many students sit in each, and who sits where.
export function RoomsPage() {
  const [rooms, setRooms] = useState<RoomRow[] | null>(null);
  const [classes, setClasses] = useState<ClassSummary[]>([]);
  const [open, setOpen] = useState<Open>(null);
  const [done, setDone] = useState<{ text: string; unknown?: string[] } | null>(null);
  const load = useAction();

  const reload = () =>
    load.run(async () => {
      const [r, c] = await Promise.all([
        panelApi<{ rooms: RoomRow[] }>('/api/panel/admin/rooms'),
        panelApi<{ classes: ClassSummary[] }>('/api/panel/admin/classes'),
      ]);
      setRooms(r.rooms);
      setClasses(c.classes);
    });
  useEffect(() => {
    reload();
  }, []);
  const close = () => setOpen(null);
  const finished = async (text: string, unknown?: string[]) => {
    setOpen(null);
    await reload();
    setDone({ text, unknown });
  };
  const act = (o: Open) => {
    setDone(null);
    setOpen(o);
  };
  const roomPath = (id: number) => '/api/panel/admin/rooms/' + id;

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Ruang</h1>
        <Button onClick={() => act({ kind: 'create' })}>Tambah ruang</Button>
      </div>
      <p class="muted">
        Ruang tempat siswa ujian. Pada hari ujian, proktor yang ditugaskan di sesi membuka ruang dan memberi token dari menu Proktor › Ruang
        saya.
      </p>
      {done && <Alert kind="success">{done.text}</Alert>}
      {done?.unknown && done.unknown.length > 0 && (
        <Alert kind="warning">
          {done.unknown.length} nomor peserta tidak dikenal dan dilewati: {done.unknown.join(', ')}.
        </Alert>
      )}
      {load.error && <Alert kind="error">{load.error}</Alert>}
      {!rooms && !load.error && <PageLoading />}
      {rooms && rooms.length === 0 && <p>Belum ada ruang.</p>}
      {rooms && rooms.length > 0 && (
        <table class="data-table room-table">
          <thead>
            <tr>
              <th scope="col">Ruang</th>
              <th scope="col">Siswa</th>
              <th scope="col">Status</th>
              <th scope="col">
                <span class="visually-hidden">Tindakan</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rooms.map((room) => (
              <tr key={room.id} data-room={room.name}>
                <td data-label="Ruang">
                  <strong>{room.name}</strong>
                </td>
                <td data-label="Siswa">{room.students} siswa</td>
                <td data-label="Status">
                  <span class={`tag ${room.open ? 'tag-ok' : 'tag-off'}`}>{room.open ? 'Dibuka' : 'Tertutup'}</span>
                </td>
                <td class="actions">
                  <Button variant="ghost" onClick={() => act({ kind: 'assign', room })} aria-label={`Atur siswa ${room.name}`}>
                    Atur siswa
                  </Button>
                  <Button variant="ghost" onClick={() => act({ kind: 'rename', room })} aria-label={`Ganti nama ${room.name}`}>
                    Ganti nama
                  </Button>
                  <Button variant="ghost" onClick={() => act({ kind: 'delete', room })} aria-label={`Hapus ${room.name}`}>
                    Hapus
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      <Dialog open={open?.kind === 'create'} title="Tambah ruang" onClose={close}>
        {open?.kind === 'create' && (
          <NameForm
            existing={(rooms ?? []).map((r) => r.name)}
            onCancel={close}
            submitLabel="Simpan ruang"
            onSubmit={async (name) => {
              await panelApi('/api/panel/admin/rooms', { body: { name } });
              finished(`${roomLabel(name.trim())} dibuat.`);
            }}
          />
        )}
      </Dialog>
      <Dialog open={open?.kind === 'rename'} title="Ganti nama ruang" onClose={close}>
        {open?.kind === 'rename' && (
          <NameForm
            initial={open.room.name}
            existing={(rooms ?? []).filter((r) => r.id !== open.room.id).map((r) => r.name)}
            onCancel={close}
            submitLabel="Simpan"
            onSubmit={async (name) => {
              await panelApi(roomPath(open.room.id), { method: 'PUT', body: { name } });
              finished('Nama ruang tersimpan.');
            }}
          />
        )}
      </Dialog>
      <Dialog open={open?.kind === 'delete'} title="Hapus ruang?" onClose={close}>
        {open?.kind === 'delete' && (
          <ConfirmBox
            onCancel={close}
            danger
            confirmLabel="Hapus"
            onConfirm={async () => {
              await panelApi(roomPath(open.room.id), { method: 'DELETE' });
              finished(`${roomLabel(open.room.name)} dihapus.`);
            }}
          >
            <p>
              Hapus ruang <strong>{open.room.name}</strong>? Ruang yang masih punya siswa, ada di jadwal sesi, atau pernah dipakai
              ujian tidak bisa dihapus.
            </p>
          </ConfirmBox>
        )}
      </Dialog>
      <Dialog open={open?.kind === 'assign'} title={open?.kind === 'assign' ? `Siswa di ${open.room.name}` : ''} onClose={close}>
        {open?.kind === 'assign' && <AssignForm room={open.room} classes={classes} onCancel={close} onDone={finished} />}
      </Dialog>
    </section>
  );
}

function NameForm({
  initial = '',
  existing,
  onSubmit,
  onCancel,
  submitLabel,
}: {
  initial?: string;
  existing: string[];
  onSubmit: (name: string) => Promise<void>;
  onCancel: () => void;
  submitLabel: string;
}) {
  const [name, setName] = useState(initial);
  const { busy, error, run } = useAction();
  const near = useNearName(existing);
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (near.ask(name)) run(() => onSubmit(name));
      }}
    >
      <TextField
        id="room-name"
        label="Nama ruang"
        value={name}
        onValue={(v) => {
          near.clear();
          setName(v);
        }}
        autoComplete="off"
        list="room-names"
        hint="Contoh: Lab Komputer 1"
        autoFocus
      />
      <NameSuggestions id="room-names" names={existing} />
      {near.question && (
        <NearNameQuestion
          what="ruang"
          question={near.question}
          // A room is not picked here but made or renamed: meaning the existing room leaves nothing to do.
          useLabel="Batal"
          onUse={onCancel}
          onKeep={() => {
            near.clear();
            run(() => onSubmit(name));
          }}
        />
      )}
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel={submitLabel} />
    </form>
  );
}

// Puts a whole class, or the listed participant numbers, into the room (or out of any room). The
// two ways are one or the other: a class chosen next to typed numbers was silently ignored before.
function AssignForm({
  room,
  classes,
  onDone,
  onCancel,
}: {
  room: RoomRow;
  classes: ClassSummary[];
  onDone: (message: string, unknown?: string[]) => Promise<void>;
  onCancel: () => void;
}) {
  const [by, setBy] = useState<'class' | 'numbers'>('class');
  const [cls, setCls] = useState('');
  const [numbers, setNumbers] = useState('');
  const [out, setOut] = useState(false);
  const { busy, error, setError, run } = useAction();
  const submit = () =>
    run(async () => {
      let participant_nos: string[] = [];
      let unknown: string[] = [];
      if (by === 'class') {
        if (!cls) return setError('Pilih kelasnya dulu.');
      } else {
        const typed = [...new Set(numbers.split(/[\s,;]+/).filter((n) => n !== ''))];
        if (typed.length === 0) return setError('Tulis nomor peserta siswa yang dipindah.');
        // The server counts only the students it moved; the numbers it did not know are found
        // here so that every typo is named.
        const known = new Set(
          (await panelApi<{ students: { participant_no: string }[] }>('/api/panel/admin/students')).students.map((st) => st.participant_no),
        );
        participant_nos = typed.filter((n) => known.has(n));
        unknown = typed.filter((n) => !known.has(n));
        if (participant_nos.length === 0) {
          return setError(`Nomor peserta tidak dikenal: ${unknown.join(', ')}. Periksa lagi di halaman Siswa.`);
        }
      }
      const res = await panelApi<{ moved: number; working: string[] }>('/api/panel/admin/rooms/assign', {
        body: { room_id: out ? 0 : room.id, participant_nos, class_name: by === 'class' ? cls : '' },
      });
      let message = `${res.moved} siswa dipindah ${out ? 'keluar dari ruang' : 'ke ' + room.name}.`;
      if (res.working.length > 0) {
        message += ` Sedang ujian (tetap di ruang awal sampai selesai): ${res.working.join(', ')}.`;
      }
      await onDone(message, unknown);
    });
  const choose = (next: 'class' | 'numbers') => {
    setBy(next);
    setError(null);
  };
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <p class="muted">{room.students} siswa aktif sekarang di ruang ini.</p>
      <fieldset class="choices">
        <legend>Pilih siswa</legend>
        <label class="choice">
          <input type="radio" name="assign-by" checked={by === 'class'} onChange={() => choose('class')} />
          <span>Satu kelas sekaligus</span>
        </label>
        <label class="choice">
          <input type="radio" name="assign-by" checked={by === 'numbers'} onChange={() => choose('numbers')} />
          <span>Nomor peserta tertentu</span>
        </label>
      </fieldset>
      {by === 'class' ? (
        <SelectField
          id="assign-class"
          label="Kelas"
          value={cls}
          onValue={setCls}
          options={[{ value: '', label: 'Pilih kelas…' }, ...classes.map((c) => ({ value: c.class_name, label: `${c.class_name} (${c.students} siswa)` }))]}
        />
      ) : (
        <Field id="assign-numbers" label="Nomor peserta" hint="Pisahkan dengan spasi, koma, atau baris baru.">
          <textarea id="assign-numbers" rows={3} value={numbers} onInput={(e) => setNumbers((e.currentTarget as HTMLTextAreaElement).value)} />
        </Field>
      )}
      <label class="choice">
        <input type="checkbox" checked={out} onChange={(e) => setOut((e.currentTarget as HTMLInputElement).checked)} />
        <span>Keluarkan mereka dari ruang mana pun</span>
      </label>
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel="Pindahkan siswa" />
    </form>
  );
}
