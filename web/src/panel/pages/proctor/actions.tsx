// What a proctor does to students: unlock a screen, add time, move a student onto a new device,
// finish an attempt by force, the same for a selection, and more time for a whole room. Every
// action is asked first; a refusal shows the server's own message inside the question, and a
// success comes back as one sentence for the page to show.

import { useState } from 'preact/hooks';
import { Button, Dialog } from '../../../shared/ui';
import { panelApi } from '../../api';
import { ConfirmBox } from '../parts';
import { clockText, SKIP_REASONS, type FinishSkip, type RoomSummary, type StudentRow } from './types';

export type StudentAction = 'unlock' | 'extend' | 'reset' | 'finish';

// ---- Requests ----

// Where the single-student actions live: the proctor's own, or those of a teacher's instant exam.
export const PROCTOR_STUDENTS = '/api/panel/proktor/students';

function studentPath(students: string, row: StudentRow, action: string, withAttempt = true): string {
  const base = `${students}/${encodeURIComponent(row.participant_no)}/${action}`;
  return withAttempt && row.attempt_id > 0 ? `${base}?attempt=${row.attempt_id}` : base;
}

// The minutes as typed: a whole number, or null, which the server refuses with its own message.
function minutesOf(typed: string): number | null {
  const n = Number(typed.trim());
  return typed.trim() !== '' && Number.isSafeInteger(n) ? n : null;
}

async function runStudentAction(students: string, row: StudentRow, action: StudentAction, minutes: string): Promise<string> {
  switch (action) {
    case 'unlock':
      await panelApi(studentPath(students, row, 'unlock'), { method: 'POST' });
      return `Layar ${row.name} sudah dibuka.`;
    case 'extend': {
      const m = minutesOf(minutes);
      const res = await panelApi<{ ends_at: number }>(studentPath(students, row, 'extend'), { method: 'POST', body: { minutes: m } });
      return `Waktu ${row.name} ditambah ${m} menit; batas barunya pukul ${clockText(res.ends_at)}.`;
    }
    case 'reset':
      await panelApi(studentPath(students, row, 'reset', false), { method: 'POST' });
      return `${row.name} sudah di-reset. Minta ${row.name} login di perangkat baru: ujiannya berlanjut dengan jawaban yang sudah terkirim.`;
    case 'finish': {
      const res = await panelApi<{ answered: number }>(studentPath(students, row, 'finish'), { method: 'POST' });
      return `Ujian ${row.name} sudah dikumpulkan (${res.answered} soal terjawab).`;
    }
  }
}

async function bulkReset(rows: StudentRow[]): Promise<string> {
  const res = await panelApi<{ done: number; unknown: string[] }>('/api/panel/proktor/bulk-reset', {
    method: 'POST',
    body: { participant_nos: rows.map((r) => r.participant_no) },
  });
  let text = `${res.done} siswa sudah di-reset; minta mereka login di perangkat baru.`;
  if (res.unknown.length > 0) text += ` Tidak ditemukan atau nonaktif: ${res.unknown.join(', ')}.`;
  return text;
}

// "Dilewati: Citra Dewi (belum mulai), 2024-104 (sudah selesai)."
export function skipText(skipped: FinishSkip[], rows: StudentRow[]): string {
  if (skipped.length === 0) return '';
  const who = (no: string) => rows.find((r) => r.participant_no === no)?.name ?? no;
  return ` Dilewati: ${skipped.map((s) => `${who(s.participant_no)} (${SKIP_REASONS[s.reason] ?? s.reason})`).join(', ')}.`;
}

async function bulkFinish(rows: StudentRow[]): Promise<string> {
  const res = await panelApi<{ done: number; skipped: FinishSkip[] }>('/api/panel/proktor/bulk-finish', {
    method: 'POST',
    body: { items: rows.map((r) => ({ participant_no: r.participant_no, attempt_id: r.attempt_id })) },
  });
  return `${res.done} siswa sudah dikumpulkan.${skipText(res.skipped, rows)}`;
}

// ---- One student ----

const ACTION_TEXT: Record<StudentAction, { label: string; title: (name: string) => string; text: string; danger?: boolean }> = {
  unlock: {
    label: 'Buka kunci layar',
    title: (name) => `Buka kunci layar ${name}?`,
    text: 'Siswa meninggalkan halaman ujian terlalu lama. Pastikan dia sudah kembali mengerjakan di depanmu.',
  },
  extend: {
    label: 'Tambah waktu',
    title: (name) => `Tambah waktu ${name}?`,
    text: 'Waktu ditambahkan ke batas siswa ini saja. Siswa yang waktunya baru habis bisa lanjut mengerjakan.',
  },
  reset: {
    label: 'Reset ke perangkat baru',
    title: (name) => `Reset ${name} ke perangkat baru?`,
    text: 'Perangkat lama langsung keluar; jawaban yang belum terkirim dari sana menunggu keputusanmu. Siswa login di perangkat baru dan melanjutkan soal, nomor, jawaban dan sisa waktu yang sama.',
    danger: true,
  },
  finish: {
    label: 'Kumpulkan paksa',
    title: (name) => `Kumpulkan ujian ${name} sekarang?`,
    text: 'Pengerjaan langsung berakhir dan dinilai dengan jawaban yang sudah sampai di server. Tindakan ini tidak bisa dibatalkan.',
    danger: true,
  },
};

// The actions that make sense for the row's state.
export function actionsFor(row: StudentRow): StudentAction[] {
  const out: StudentAction[] = [];
  if (row.locked) out.push('unlock');
  if (row.attempt_status === 'in_progress' || row.attempt_status === 'timed_out') out.push('extend');
  out.push('reset');
  if (row.attempt_status === 'in_progress') out.push('finish');
  return out;
}

// The dialog of one student: the actions to pick from, then the question for the one picked.
export function StudentActionsDialog({
  row,
  first,
  onClose,
  onDone,
  onReview,
  students = PROCTOR_STUDENTS,
}: {
  row: StudentRow;
  // Straight to the question of this action (the card's own unlock button).
  first: StudentAction | null;
  students?: string;
  onClose: () => void;
  onDone: (message: string) => void;
  onReview: () => void;
}) {
  const [action, setAction] = useState<StudentAction | null>(first);
  const [minutes, setMinutes] = useState('10');
  const text = action ? ACTION_TEXT[action] : null;
  return (
    <Dialog open title={text ? text.title(row.name) : row.name} onClose={onClose}>
      {!action && (
        <div class="act-menu">
          <p class="muted">
            {row.participant_no} · {row.class_name}
            {row.room_name && ` · ${row.room_name}`}
          </p>
          {actionsFor(row).map((a) => (
            <Button key={a} variant={ACTION_TEXT[a].danger ? 'secondary' : 'primary'} class="btn-block" onClick={() => setAction(a)}>
              {ACTION_TEXT[a].label}
            </Button>
          ))}
          {row.merges_pending > 0 && (
            <Button variant="secondary" class="btn-block" onClick={onReview}>
              Tinjau jawaban perangkat lama ({row.merges_pending})
            </Button>
          )}
          <div class="dialog-actions">
            <Button variant="ghost" onClick={onClose}>
              Tutup
            </Button>
          </div>
        </div>
      )}
      {action && text && (
        <ConfirmBox
          danger={text.danger}
          confirmLabel={text.label}
          onCancel={first ? onClose : () => setAction(null)}
          onConfirm={async () => onDone(await runStudentAction(students, row, action, minutes))}
        >
          <p>{text.text}</p>
          {action === 'extend' && <MinutesField id="extend-minutes" value={minutes} onValue={setMinutes} />}
        </ConfirmBox>
      )}
    </Dialog>
  );
}

function MinutesField({ id, value, onValue }: { id: string; value: string; onValue: (v: string) => void }) {
  return (
    <div class="field">
      <label for={id}>Tambahan waktu (menit)</label>
      <div class="minutes-input">
        <input
          id={id}
          type="number"
          inputMode="numeric"
          min={1}
          max={120}
          step={1}
          value={value}
          onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
        />
        {[5, 10, 15, 30].map((m) => (
          <button
            key={m}
            type="button"
            class={`chip${value === String(m) ? ' chip-selected' : ''}`}
            aria-pressed={value === String(m)}
            onClick={() => onValue(String(m))}
          >
            {m}
          </button>
        ))}
      </div>
      <p class="hint">1–120 menit.</p>
    </div>
  );
}

// ---- A selection ----

export type BulkAction = 'reset' | 'finish';

export function BulkDialog({
  action,
  rows,
  onClose,
  onDone,
}: {
  action: BulkAction;
  rows: StudentRow[];
  onClose: () => void;
  onDone: (message: string) => void;
}) {
  const names = rows.map((r) => r.name).join(', ');
  return (
    <Dialog open title={action === 'reset' ? `Reset ${rows.length} siswa ke perangkat baru?` : `Kumpulkan ujian ${rows.length} siswa sekarang?`} onClose={onClose}>
      <ConfirmBox
        danger
        confirmLabel={action === 'reset' ? 'Reset semua yang dipilih' : 'Kumpulkan semua yang dipilih'}
        onCancel={onClose}
        onConfirm={async () => onDone(await (action === 'reset' ? bulkReset(rows) : bulkFinish(rows)))}
      >
        <p>{action === 'reset' ? ACTION_TEXT.reset.text : ACTION_TEXT.finish.text}</p>
        <p class="bulk-names">{names}</p>
      </ConfirmBox>
    </Dialog>
  );
}

// ---- A room ----

// More time for every student working in one room, or in all of the proctor's rooms.
export function RoomExtendDialog({ rooms, onClose, onDone }: { rooms: RoomSummary[]; onClose: () => void; onDone: (message: string) => void }) {
  const [target, setTarget] = useState<string>(rooms.length === 1 ? String(rooms[0].room_id) : 'all');
  const [minutes, setMinutes] = useState('10');
  const where = target === 'all' ? 'semua ruangmu' : (rooms.find((r) => String(r.room_id) === target)?.room_name ?? '');
  return (
    <Dialog open title="Tambah waktu ruang" onClose={onClose}>
      <ConfirmBox
        confirmLabel="Tambah waktu"
        onCancel={onClose}
        onConfirm={async () => {
          const m = minutesOf(minutes);
          const res = await panelApi<{ extended: number }>(`/api/panel/proktor/rooms/${target}/extend`, { method: 'POST', body: { minutes: m } });
          onDone(
            res.extended > 0
              ? `Waktu ${res.extended} siswa di ${where} ditambah ${m} menit.`
              : `Tidak ada siswa di ${where} yang sedang mengerjakan; tidak ada waktu yang ditambah.`,
          );
        }}
      >
        <p>Semua siswa yang sedang mengerjakan (atau waktunya habis kurang dari satu jam lalu) mendapat tambahan waktu yang sama.</p>
        {rooms.length > 1 && (
          <div class="field">
            <label for="extend-room">Ruang</label>
            <select id="extend-room" value={target} onChange={(e) => setTarget((e.currentTarget as HTMLSelectElement).value)}>
              <option value="all">Semua ruangku</option>
              {rooms.map((r) => (
                <option key={r.room_id} value={String(r.room_id)}>
                  {r.room_name}
                </option>
              ))}
            </select>
          </div>
        )}
        {rooms.length === 1 && (
          <p>
            Ruang: <strong>{rooms[0].room_name}</strong>
          </p>
        )}
        <MinutesField id="room-minutes" value={minutes} onValue={setMinutes} />
      </ConfirmBox>
    </Dialog>
  );
}
