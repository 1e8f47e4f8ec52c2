// The administrator's tools around exams that have been sat: the exam groups of the list, make-up
// exams for the absent, the grade lock, and the clean-up of a rehearsal.

import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { ConfirmBox, LoadError } from '../parts';
import { loadZone, TimeRange } from './parts';
import { clock, DAY, fromInput, shortDate, toInput, type Zone } from './time';
import type { Group } from './types';

// ---------------------------------------------------------------------------------------------
// Groups

// Create, rename, archive, reactivate and delete the groups of the exam list.
export function GroupsDialog({ groups, onClose, onChanged }: { groups: Group[]; onClose: () => void; onChanged: () => Promise<void> }) {
  const [name, setName] = useState('');
  const [editing, setEditing] = useState<{ id: number; name: string } | null>(null);
  const act = useAction();
  const run = (work: () => Promise<unknown>) =>
    act.run(async () => {
      await work();
      await onChanged();
    });
  return (
    <Dialog open title="Grup ujian" onClose={onClose}>
      <p class="muted">
        Satu grup untuk satu periode penilaian (mis. “SAS Ganjil 2026”). Grup yang diarsipkan hilang dari daftar biasa; ujian dan nilainya
        tetap bisa dibuka lewat pilihan grup.
      </p>
      <form
        class="group-new"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            await panelApi('/api/panel/admin/exam-groups', { body: { name } });
            setName('');
          });
        }}
      >
        <div class="field">
          <label for="group-name">Nama grup baru</label>
          <input id="group-name" value={name} maxLength={60} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <Button type="submit" busy={act.busy}>
          Tambah grup
        </Button>
      </form>
      {act.error && <Alert kind="error">{act.error}</Alert>}
      {groups.length === 0 ? (
        <p class="muted">Belum ada grup.</p>
      ) : (
        <ul class="group-list" aria-label="Daftar grup">
          {groups.map((g) => (
            <li key={g.id} class={g.archived ? 'is-archived' : ''} data-group={g.name}>
              {editing?.id === g.id ? (
                <form
                  class="group-rename"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void run(async () => {
                      await panelApi(`/api/panel/admin/exam-groups/${g.id}`, { method: 'PUT', body: { name: editing.name } });
                      setEditing(null);
                    });
                  }}
                >
                  <input
                    aria-label={`Nama baru ${g.name}`}
                    value={editing.name}
                    maxLength={60}
                    onInput={(e) => setEditing({ id: g.id, name: (e.currentTarget as HTMLInputElement).value })}
                  />
                  <Button type="submit" busy={act.busy}>
                    Simpan
                  </Button>
                  <Button variant="ghost" onClick={() => setEditing(null)}>
                    Batal
                  </Button>
                </form>
              ) : (
                <>
                  <span class="group-name">
                    <strong>{g.name}</strong> <span class="muted">· {g.exams} ujian</span>
                    {g.archived && <span class="tag tag-off">arsip</span>}
                  </span>
                  <span class="group-actions">
                    <Button variant="ghost" onClick={() => setEditing({ id: g.id, name: g.name })} aria-label={`Ganti nama ${g.name}`}>
                      Ganti nama
                    </Button>
                    <Button
                      variant="secondary"
                      disabled={act.busy}
                      onClick={() => run(() => panelApi(`/api/panel/admin/exam-groups/${g.id}/archive`, { body: { archived: !g.archived } }))}
                      aria-label={`${g.archived ? 'Aktifkan' : 'Arsipkan'} ${g.name}`}
                    >
                      {g.archived ? 'Aktifkan' : 'Arsipkan'}
                    </Button>
                    {g.exams === 0 && (
                      <Button
                        variant="ghost"
                        disabled={act.busy}
                        onClick={() => run(() => panelApi(`/api/panel/admin/exam-groups/${g.id}`, { method: 'DELETE' }))}
                        aria-label={`Hapus ${g.name}`}
                      >
                        Hapus
                      </Button>
                    )}
                  </span>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      <div class="dialog-actions">
        <Button variant="secondary" onClick={onClose}>
          Tutup
        </Button>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// Make-up exams

interface AbsentStudent {
  participant_no: string;
  name: string;
  class_name: string;
  scheduled: string;
}

// The next school morning at 07:30 in the zone, two hours long: a sensible first window.
function defaultWindow(now: number, zone: Zone): [string, string] {
  const tomorrow = fromInput(toInput(now + DAY, zone).slice(0, 10) + 'T07:30', zone);
  return [toInput(tomorrow, zone), toInput(tomorrow + 2 * 60 * 60_000, zone)];
}

// Make-up exam for the students of an exam who never started it: everyone absent is ticked except
// those already listed for a make-up, the window is tomorrow morning, one more click creates it.
export function MakeupDialog({ examId, title, onClose, onDone }: { examId: number; title: string; onClose: () => void; onDone: (message: string) => void }) {
  const [absent, setAbsent] = useState<AbsentStudent[] | null>(null);
  const [picked, setPicked] = useState<string[]>([]);
  const [zone, setZone] = useState<Zone | null>(null);
  const [when, setWhen] = useState<[string, string]>(['', '']);
  const load = useAction();
  const save = useAction();
  const reload = () =>
    load.run(async () => {
      const [res, z] = await Promise.all([panelApi<{ students: AbsentStudent[] }>(`/api/panel/admin/exams/${examId}/absent`), loadZone()]);
      setZone(z);
      setAbsent(res.students);
      setPicked(res.students.filter((s) => !s.scheduled).map((s) => s.participant_no));
      setWhen(defaultWindow(Date.now(), z));
    });
  useEffect(() => {
    reload();
  }, [examId]);

  const create = () =>
    save.run(async () => {
      if (!zone) return;
      const res = await panelApi<{ ids: number[] }>('/api/panel/admin/makeups', {
        body: {
          starts_at: fromInput(when[0], zone),
          ends_at: fromInput(when[1], zone),
          rooms: [],
          items: [{ exam_id: examId, students: picked }],
        },
      });
      if (res.ids.length > 0) onDone(`Ujian susulan ${title} dibuat untuk ${picked.length} siswa. Atur ruang dan pengawasnya di Sesi.`);
    });

  return (
    <Dialog open title={`Ujian susulan ${title}`} onClose={onClose}>
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={reload} />}
      {!absent && !load.error && <PageLoading />}
      {absent && absent.length === 0 && <p>Semua peserta sudah mengerjakan ujian ini.</p>}
      {absent && absent.length > 0 && zone && (
        <>
          <p class="muted">Siswa yang belum pernah mulai ujian ini. Ujian susulan memakai paket, durasi dan pengaturan yang sama, di semua ruang.</p>
          <ul class="absent-list" aria-label="Siswa tidak hadir">
            {absent.map((s) => (
              <li key={s.participant_no}>
                <label class="check-field">
                  <input
                    type="checkbox"
                    checked={picked.includes(s.participant_no)}
                    onChange={(e) => {
                      const on = (e.currentTarget as HTMLInputElement).checked;
                      setPicked((p) => (on ? [...p, s.participant_no] : p.filter((n) => n !== s.participant_no)));
                    }}
                  />
                  <span>
                    {s.name} <span class="muted">· {s.participant_no} · {s.class_name}</span>
                    {s.scheduled && <span class="tag tag-off">sudah di {s.scheduled}</span>}
                  </span>
                </label>
              </li>
            ))}
          </ul>
          <TimeRange id="makeup" zone={zone} start={when[0]} end={when[1]} onChange={(a, b) => setWhen([a, b])} />
          {save.error && <Alert kind="error">{save.error}</Alert>}
          <div class="dialog-actions">
            <Button variant="secondary" onClick={onClose} disabled={save.busy}>
              Batal
            </Button>
            <Button onClick={create} busy={save.busy} disabled={picked.length === 0}>
              Buat ujian susulan ({picked.length} siswa)
            </Button>
          </div>
        </>
      )}
      {absent && absent.length === 0 && (
        <div class="dialog-actions">
          <Button variant="secondary" onClick={onClose}>
            Tutup
          </Button>
        </div>
      )}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// Grade lock

// The lock of an exam's grades on its results page: when it was locked and the unlock, or the
// lock with what it does; a refusal (students still working) is shown as the server words it.
export function GradeLock({ examId, lockedAt, onChanged }: { examId: number; lockedAt: number; onChanged: () => Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const [zone, setZone] = useState<Zone | null>(null);
  useEffect(() => {
    loadZone().then(setZone, () => undefined);
  }, []);
  const locked = lockedAt > 0;
  return (
    <div class={`grade-lock no-print${locked ? ' is-locked' : ''}`}>
      <p>
        {locked
          ? `Nilai dikunci${zone ? ` ${shortDate(lockedAt, zone)} ${clock(lockedAt, zone)}` : ''}. Tidak ada yang bisa mengubahnya sampai kuncinya dibuka.`
          : 'Nilai belum final: jawaban terlambat, koreksi esai dan hitung ulang masih bisa mengubahnya.'}
      </p>
      <Button variant={locked ? 'secondary' : 'primary'} onClick={() => setAsking(true)}>
        {locked ? 'Buka kunci nilai' : 'Kunci nilai'}
      </Button>
      <Dialog open={asking} title={locked ? 'Buka kunci nilai?' : 'Kunci nilai?'} onClose={() => setAsking(false)}>
        {asking && (
          <ConfirmBox
            confirmLabel={locked ? 'Buka kunci' : 'Kunci nilai'}
            onCancel={() => setAsking(false)}
            onConfirm={async () => {
              await panelApi(`/api/panel/admin/exams/${examId}/${locked ? 'unlock' : 'lock'}`, { method: 'POST' });
              setAsking(false);
              await onChanged();
            }}
          >
            {locked ? (
              <p>
                Sesi yang ditutup oleh kunci dibuka lagi dan hitung ulang yang tertunda berjalan. Jawaban terlambat yang ditolak saat dikunci
                tetap ditolak.
              </p>
            ) : (
              <p>
                Nilai menjadi final: sesi ujian ditutup, jawaban terlambat yang belum diputuskan ditolak, jawaban perangkat lama yang menunggu
                diabaikan. Hanya bisa jika tidak ada siswa yang masih mengerjakan.
              </p>
            )}
          </ConfirmBox>
        )}
      </Dialog>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Simulation clean-up

interface SimulationPlan {
  title: string;
  attempts: number;
  answers: number;
  answer_log: number;
  accounts: number;
  kept: { participant_no: string; name: string; reason: string }[];
  working: number;
  account_numbers: string[];
}

// The plan of a rehearsal's clean-up, read before anything is deleted: what goes, which accounts
// go and which stay with their reason; the deletion is a second, deliberate click.
export function SimulationDialog({ examId, onClose, onDone }: { examId: number; onClose: () => void; onDone: (message: string) => void }) {
  const [plan, setPlan] = useState<SimulationPlan | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setPlan(await panelApi<SimulationPlan>(`/api/panel/admin/exams/${examId}/simulation`));
    });
  useEffect(() => {
    reload();
  }, [examId]);
  return (
    <Dialog open title="Hapus simulasi beserta datanya?" onClose={onClose}>
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={reload} />}
      {!plan && !load.error && <PageLoading />}
      {plan && (
        <ConfirmBox
          danger
          confirmLabel="Hapus simulasi"
          onCancel={onClose}
          onConfirm={async () => {
            const done = await panelApi<SimulationPlan>(`/api/panel/admin/exams/${examId}/simulation/delete`, { method: 'POST' });
            onDone(`Simulasi ${done.title} dihapus bersama ${done.attempts} pengerjaan dan ${done.accounts} akun simulasi.`);
          }}
        >
          <p>
            <strong>{plan.title}</strong> akan dihapus bersama:
          </p>
          <ul class="plan-list" aria-label="Yang akan dihapus">
            <li>{plan.attempts} pengerjaan</li>
            <li>{plan.answers} jawaban</li>
            <li>{plan.answer_log} catatan jawaban masuk</li>
            <li>
              {plan.accounts} akun simulasi
              {plan.account_numbers.length > 0 && <span class="muted"> ({plan.account_numbers.join(', ')})</span>}
            </li>
          </ul>
          {plan.kept.length > 0 && (
            <>
              <p>Akun simulasi yang tetap disimpan:</p>
              <ul class="plan-list" aria-label="Akun yang disimpan">
                {plan.kept.map((k) => (
                  <li key={k.participant_no}>
                    {k.name} ({k.participant_no}) — {k.reason}
                  </li>
                ))}
              </ul>
            </>
          )}
          {plan.working > 0 && (
            <Alert kind="warning">
              Masih ada {plan.working} siswa yang mengerjakan. Tunggu sampai semua selesai (atau kumpulkan paksa), lalu hapus.
            </Alert>
          )}
        </ConfirmBox>
      )}
    </Dialog>
  );
}
