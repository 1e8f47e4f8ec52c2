import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../../shared/api';
import { Alert, Button, Dialog, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link } from '../../router';
import { ConfirmBox, LoadError } from '../parts';
import { loadZone } from './parts';
import { dayOf, DAY, longDay, span, type Zone } from './time';
import { EXAM_EDITOR_PATH, examHref, SESSIONS_PATH, STATUS_LABELS, type ExamList, type ExamStatus, type ExamSummary } from './types';
import { resultsHref } from '../results/types';
import { GroupsDialog, SimulationDialog } from './admin';
import './exams.css';

// A message for the list after an editor saved and came back.
let flash: string | null = null;
export function flashExams(message: string) {
  flash = message;
}

const FINISHED_SHOWN = 10;

const SECTION_TITLES: Record<ExamStatus, string> = {
  berlangsung: 'Sedang berlangsung',
  terjadwal: 'Akan datang',
  selesai: 'Sudah selesai',
};

interface DayGroup {
  status: ExamStatus;
  day: string;
  exams: ExamSummary[];
}

// The server sends the exams sorted by status, then day, then the day's order: consecutive exams
// of one status and day form one day of the schedule, which is also what the day's order covers.
function dayGroups(exams: ExamSummary[]): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const exam of exams) {
    const last = groups[groups.length - 1];
    if (last && last.status === exam.status && last.day === exam.day) last.exams.push(exam);
    else groups.push({ status: exam.status, day: exam.day, exams: [exam] });
  }
  return groups;
}

function dayHeading(day: string, now: number, zone: Zone): string {
  if (!day) return 'Belum ada sesi';
  const label = longDay(day);
  if (day === dayOf(now, zone)) return `Hari ini · ${label}`;
  if (day === dayOf(now + DAY, zone)) return `Besok · ${label}`;
  if (day === dayOf(now - DAY, zone)) return `Kemarin · ${label}`;
  return label;
}

// The administrator's schedule: every exam by day, with its sessions and rooms, and the order of
// the exams within a day.
export function ExamsPage({ group: initialGroup }: { group: string }) {
  const [list, setList] = useState<ExamList | null>(null);
  const [zone, setZone] = useState<Zone | null>(null);
  const [group, setGroup] = useState(initialGroup);
  const [allFinished, setAllFinished] = useState(false);
  const [deleting, setDeleting] = useState<ExamSummary | null>(null);
  const [managing, setManaging] = useState(false);
  const [cleaning, setCleaning] = useState<ExamSummary | null>(null);
  const [done, setDone] = useState<string | null>(() => {
    const f = flash;
    flash = null;
    return f;
  });
  const load = useAction();
  const order = useAction();

  const reload = (g = group) =>
    load.run(async () => {
      const [l, z] = await Promise.all([
        panelApi<ExamList>('/api/panel/admin/exams' + (g ? '?group=' + encodeURIComponent(g) : '')),
        loadZone(),
      ]);
      setList(l);
      setZone(z);
    });
  useEffect(() => {
    reload();
  }, []);

  // The day's order covers every exam of that day and status, so it can only be changed while the
  // list is not narrowed to one group.
  const canOrder = group === '';
  const move = (g: DayGroup, index: number, by: number) =>
    order.run(async () => {
      setDone(null);
      const ids = g.exams.map((e) => e.id);
      [ids[index], ids[index + by]] = [ids[index + by], ids[index]];
      try {
        await panelApi('/api/panel/admin/exam-order', { body: { ids } });
      } catch (err) {
        // The day changed under us (a new exam): show the day as it is now, then the message.
        if (err instanceof ApiError && err.status === 409) await reload();
        throw err;
      }
      await reload();
    });

  const groups = list ? dayGroups(list.exams) : [];
  const finished = groups.filter((g) => g.status === 'selesai');
  const finishedCount = finished.reduce((n, g) => n + g.exams.length, 0);

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Jadwal ujian</h1>
        <div class="page-actions">
          <Button variant="secondary" onClick={() => setManaging(true)}>
            Grup ujian
          </Button>
          <Link class="btn btn-primary" href={EXAM_EDITOR_PATH}>
            <span>Ujian baru</span>
          </Link>
        </div>
      </div>
      <p class="muted">
        Ujian dibuat dari paket soal, diikuti kelas atau siswa tertentu, dan berjalan di satu sesi atau lebih. Siswa hanya bisa mulai
        selama sesinya, di ruang yang dipilih.
      </p>
      {done && <Alert kind="success">{done}</Alert>}
      {order.error && <Alert kind="error">{order.error}</Alert>}
      {list && list.groups.length > 0 && (
        <div class="field group-filter">
          <label for="exam-group">Grup ujian</label>
          <select
            id="exam-group"
            value={group}
            onChange={(e) => {
              const g = (e.currentTarget as HTMLSelectElement).value;
              setGroup(g);
              setDone(null);
              reload(g);
            }}
          >
            <option value="">Semua grup aktif dan tanpa grup</option>
            <option value="none">Hanya tanpa grup</option>
            {list.groups.map((g) => (
              <option key={g.id} value={String(g.id)}>
                {g.name}
                {g.archived ? ' (arsip)' : ''} · {g.exams} ujian
              </option>
            ))}
          </select>
        </div>
      )}
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={() => reload()} />}
      {(!list || !zone) && !load.error && <PageLoading />}
      {list && zone && list.exams.length === 0 && (
        <div class="card empty">
          <p>Belum ada ujian{group ? ' di grup ini' : ''}. Buat ujian dengan tombol Ujian baru; siapkan dulu paket soalnya.</p>
        </div>
      )}
      {list &&
        zone &&
        (['berlangsung', 'terjadwal', 'selesai'] as ExamStatus[]).map((status) => {
          let days = groups.filter((g) => g.status === status);
          if (days.length === 0) return null;
          if (status === 'selesai' && !allFinished) {
            let left = FINISHED_SHOWN;
            days = days
              .map((g) => {
                const exams = g.exams.slice(0, Math.max(left, 0));
                left -= exams.length;
                return { ...g, exams };
              })
              .filter((g) => g.exams.length > 0);
          }
          return (
            <section key={status} class="exam-section" aria-labelledby={`section-${status}`}>
              <h2 id={`section-${status}`}>{SECTION_TITLES[status]}</h2>
              {days.map((g, n) => (
                <div key={`${g.day}-${n}`} class="exam-day" role="group" aria-label={dayHeading(g.day, list.server_now, zone)}>
                  <h3 class="day-title">{dayHeading(g.day, list.server_now, zone)}</h3>
                  <ol class="exam-cards">
                    {g.exams.map((exam, i) => (
                      <ExamCard
                        key={exam.id}
                        exam={exam}
                        zone={zone}
                        group={group}
                        order={
                          canOrder && status !== 'selesai' && g.day !== '' && g.exams.length > 1
                            ? { first: i === 0, last: i === g.exams.length - 1, busy: order.busy, move: (by) => move(g, i, by) }
                            : null
                        }
                        onDelete={() => {
                          setDone(null);
                          setDeleting(exam);
                        }}
                        onCleanUp={() => {
                          setDone(null);
                          setCleaning(exam);
                        }}
                      />
                    ))}
                  </ol>
                </div>
              ))}
              {status === 'selesai' && finishedCount > FINISHED_SHOWN && (
                <Button variant="secondary" onClick={() => setAllFinished(!allFinished)}>
                  {allFinished ? 'Tampilkan lebih sedikit' : `Tampilkan semua (${finishedCount} ujian)`}
                </Button>
              )}
            </section>
          );
        })}

      {managing && list && <GroupsDialog groups={list.groups} onClose={() => setManaging(false)} onChanged={async () => void (await reload())} />}
      {cleaning && (
        <SimulationDialog
          examId={cleaning.id}
          onClose={() => setCleaning(null)}
          onDone={async (message) => {
            setCleaning(null);
            await reload();
            setDone(message);
          }}
        />
      )}
      <Dialog open={deleting !== null} title="Hapus ujian?" onClose={() => setDeleting(null)}>
        {deleting && (
          <ConfirmBox
            danger
            confirmLabel="Hapus ujian"
            onCancel={() => setDeleting(null)}
            onConfirm={async () => {
              await panelApi('/api/panel/admin/exams/' + deleting.id, { method: 'DELETE' });
              const title = deleting.title;
              setDeleting(null);
              await reload();
              setDone(`Ujian ${title} dihapus.`);
            }}
          >
            <p>
              Hapus <strong>{deleting.title}</strong> bersama sesi dan daftar pesertanya? Ujian yang sudah dikerjakan siswa tidak
              bisa dihapus.
            </p>
          </ConfirmBox>
        )}
      </Dialog>
    </section>
  );
}

function participantsText(exam: ExamSummary): string {
  const parts: string[] = [];
  if (exam.classes.length > 0) parts.push('Kelas ' + exam.classes.join(', '));
  if (exam.students.length > 0) parts.push(`${exam.students.length} siswa tertentu`);
  if (parts.length === 0) parts.push(exam.simulation ? 'Semua akun simulasi' : 'Semua siswa');
  let text = parts.join(' + ');
  if (exam.excluded.length > 0) text += ` − ${exam.excluded.length} dikeluarkan`;
  return text;
}

function ExamCard({
  exam,
  zone,
  group,
  order,
  onDelete,
  onCleanUp,
}: {
  exam: ExamSummary;
  zone: Zone;
  group: string;
  order: { first: boolean; last: boolean; busy: boolean; move: (by: number) => void } | null;
  onDelete: () => void;
  onCleanUp: () => void;
}) {
  return (
    <li class="card exam-card" data-exam={exam.title}>
      <div class="exam-head">
        <div class="exam-name">
          <h4>{exam.title}</h4>
          <span class={`tag status-${exam.status}`}>{STATUS_LABELS[exam.status]}</span>
          {exam.simulation && <span class="tag tag-me">Simulasi</span>}
          {exam.makeup_of > 0 && <span class="tag tag-off">Susulan</span>}
          {exam.instant && <span class="tag tag-off">Ujian instan</span>}
          {exam.grades_locked_at > 0 && <span class="tag tag-lock">Nilai dikunci</span>}
          {exam.group_name && <span class="tag tag-group">{exam.group_name}</span>}
        </div>
        {order && (
          <div class="order-buttons" role="group" aria-label={`Urutan ${exam.title}`}>
            <Button variant="ghost" disabled={order.first || order.busy} onClick={() => order.move(-1)} aria-label={`Naikkan ${exam.title}`} title="Naikkan urutan">
              ↑
            </Button>
            <Button variant="ghost" disabled={order.last || order.busy} onClick={() => order.move(1)} aria-label={`Turunkan ${exam.title}`} title="Turunkan urutan">
              ↓
            </Button>
          </div>
        )}
      </div>
      <p class="exam-facts">
        <span>{exam.subject}</span>
        <span>{exam.duration_minutes} menit</span>
        <span>
          {exam.package_name || 'Tanpa paket'} · {exam.questions} soal
        </span>
        <span>{participantsText(exam)}</span>
        {exam.attempts > 0 && <span>{exam.attempts} sudah mengerjakan</span>}
      </p>
      {exam.sessions.length === 0 ? (
        <p class="muted">Belum ada sesi.</p>
      ) : (
        <ul class="session-briefs" aria-label={`Sesi ${exam.title}`}>
          {exam.sessions.map((s, i) => (
            <li key={i} class={s.closed ? 'is-closed' : ''}>
              <span class="session-when">
                <strong>{s.name}</strong> {span(s.starts_at, s.ends_at, zone, exam.sessions.length > 1)}
                {s.closed && <span class="tag tag-off">ditutup</span>}
              </span>
              <span class="session-rooms">
                {s.rooms.length === 0
                  ? 'Semua ruang'
                  : s.rooms.map((r, j) => (
                      <span key={j} class="room-pill">
                        {r.room}
                        {r.proctor ? <span class="muted"> · {r.proctor}</span> : <span class="no-proctor"> · tanpa pengawas</span>}
                      </span>
                    ))}
              </span>
            </li>
          ))}
        </ul>
      )}
      {exam.no_proctor_sessions > 0 && (
        <p class="exam-warning">
          {exam.no_proctor_sessions} sesi belum punya pengawas di semua ruangnya. Proktor hanya melihat ruang yang ditugaskan.
        </p>
      )}
      {exam.instant ? (
        <p class="hint">Ujian instan diatur guru pembuatnya di halaman Ujian instan.</p>
      ) : (
        <div class="exam-actions">
          <Link class="btn btn-secondary" href={examHref(EXAM_EDITOR_PATH, exam.id, group)} aria-label={`Ubah ${exam.title}`}>
            <span>Ubah</span>
          </Link>
          <Link class="btn btn-secondary" href={examHref(SESSIONS_PATH, exam.id, group)} aria-label={`Sesi ${exam.title}`}>
            <span>Sesi ({exam.sessions.length})</span>
          </Link>
          <Link class="btn btn-secondary" href={resultsHref(exam.id, group)} aria-label={`Hasil ${exam.title}`}>
            <span>Hasil</span>
          </Link>
          {exam.attempts === 0 && (
            <Button variant="ghost" onClick={onDelete} aria-label={`Hapus ${exam.title}`}>
              Hapus
            </Button>
          )}
          {exam.simulation && exam.attempts > 0 && (
            <Button variant="danger" onClick={onCleanUp} aria-label={`Hapus simulasi ${exam.title}`}>
              Hapus simulasi
            </Button>
          )}
        </div>
      )}
    </li>
  );
}
