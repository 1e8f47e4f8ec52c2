// The teacher's instant exams: a quiz started at once for her classes from one of the packages,
// its token in large type for the projector, the live list of her students with the proctor's
// actions, more time, closing, the grade lock and the results. Everything here is hers alone.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link, navigate } from '../../router';
import { ConfirmBox, LoadError, StudentPassword } from '../parts';
import type { PackageSummary } from '../bank/types';
import type { ClassSummary } from '../Students';
import { StudentActionsDialog, type StudentAction } from '../proctor/actions';
import { useServerList } from '../proctor/decide';
import { useTick } from '../proctor/live';
import { MergesDialog } from '../proctor/Merges';
import { GroupBlock } from '../proctor/Monitor';
import { clockText, type MonitorGroup, type StudentRow } from '../proctor/types';
import { StatusTag, scoreText } from '../results/parts';
import { formatScore, type ExamResultsResponse } from '../results/types';
import '../proctor/proctor.css';
import './instant.css';

export const INSTANT_PATH = '/panel/ujian-instan';

type Status = 'berlangsung' | 'terjadwal' | 'selesai';

interface InstantExam {
  id: number;
  title: string;
  subject: string;
  duration_minutes: number;
  token: string;
  classes: string[];
  students: number;
  excluded: number;
  starts_at: number;
  ends_at: number;
  status: Status;
  attempts: number;
  grades_locked_at: number;
}

interface InstantList {
  exams: InstantExam[];
  packages: PackageSummary[];
  classes: ClassSummary[];
  server_url: string;
}

const STATUS_TEXT: Record<Status, string> = { berlangsung: 'Berlangsung', terjadwal: 'Belum mulai', selesai: 'Selesai' };

const base = (id: number) => `/api/panel/guru/instant/${id}`;

export function InstantPage({ examId }: { examId: number | null }) {
  const [list, setList] = useState<InstantList | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setList(await panelApi<InstantList>('/api/panel/guru/instant'));
    });
  useEffect(() => {
    reload();
  }, []);

  if (!list) {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">Ujian instan</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={reload} /> : <PageLoading />}
      </section>
    );
  }
  const exam = examId ? list.exams.find((e) => e.id === examId) : undefined;
  if (examId && exam) return <InstantExamView exam={exam} serverUrl={list.server_url} onChanged={reload} />;
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Ujian instan</h1>
      <p class="muted">
        Kuis langsung di jam pelajaranmu: pilih paket soal dan kelas, mulai, lalu tampilkan tokennya. Siswa login seperti biasa dan
        mengetik token itu; tidak perlu ruang atau pengawas.
      </p>
      {examId && !exam && <Alert kind="error">Ujian instan itu tidak ditemukan.</Alert>}
      <CreateForm list={list} />
      <h2>Ujian instanmu</h2>
      {list.exams.length === 0 ? (
        <p class="muted">Belum ada ujian instan.</p>
      ) : (
        <ul class="instant-list" aria-label="Ujian instanmu">
          {list.exams.map((e) => (
            <li key={e.id} class="card" data-exam={e.title}>
              <div>
                <strong>{e.title}</strong> <span class={`tag status-${e.status}`}>{STATUS_TEXT[e.status]}</span>
                <p class="muted">
                  {e.classes.join(', ') || `${e.students} siswa`} · {e.duration_minutes} menit · {clockText(e.starts_at)}–{clockText(e.ends_at)} ·{' '}
                  {e.attempts} mengerjakan
                </p>
              </div>
              <Link class="btn btn-secondary" href={`${INSTANT_PATH}?ujian=${e.id}`} aria-label={`Buka ${e.title}`}>
                <span>Buka</span>
              </Link>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function CreateForm({ list }: { list: InstantList }) {
  const [packageId, setPackageId] = useState(0);
  const [title, setTitle] = useState('');
  const [duration, setDuration] = useState('30');
  const [classes, setClasses] = useState<string[]>([]);
  const save = useAction();
  const usable = list.packages.filter((p) => p.questions > 0);
  return (
    <form
      class="card instant-form"
      aria-label="Mulai ujian instan"
      onSubmit={(e) => {
        e.preventDefault();
        void save.run(async () => {
          const res = await panelApi<{ id: number }>('/api/panel/guru/instant', {
            body: {
              package_id: packageId,
              title,
              duration_minutes: Number(duration) || 0,
              classes,
              students: [],
              excluded: [],
              lock_off: false,
              lock_after_seconds: 0,
            },
          });
          navigate(`${INSTANT_PATH}?ujian=${res.id}`);
        });
      }}
    >
      <h2>Mulai ujian instan</h2>
      <div class="field">
        <label for="instant-package">Paket soal</label>
        <select id="instant-package" value={String(packageId)} onChange={(e) => setPackageId(Number((e.currentTarget as HTMLSelectElement).value))}>
          <option value="0">Pilih paket…</option>
          {usable.map((p) => (
            <option key={p.id} value={String(p.id)}>
              {p.name} ({p.questions} soal)
            </option>
          ))}
        </select>
      </div>
      <div class="field">
        <label for="instant-title">Judul (kosong: nama paket)</label>
        <input id="instant-title" value={title} maxLength={100} onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)} />
      </div>
      <div class="field">
        <label for="instant-duration">Durasi (menit)</label>
        <input
          id="instant-duration"
          type="number"
          inputMode="numeric"
          min={5}
          max={600}
          value={duration}
          onInput={(e) => setDuration((e.currentTarget as HTMLInputElement).value)}
        />
      </div>
      <fieldset class="instant-classes">
        <legend>Kelas</legend>
        {list.classes.map((c) => (
          <label key={c.class_name} class="check-field">
            <input
              type="checkbox"
              checked={classes.includes(c.class_name)}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setClasses((cs) => (on ? [...cs, c.class_name] : cs.filter((x) => x !== c.class_name)));
              }}
            />
            {c.class_name} <span class="muted">({c.students} siswa)</span>
          </label>
        ))}
      </fieldset>
      {save.error && <Alert kind="error">{save.error}</Alert>}
      <Button type="submit" busy={save.busy}>
        Mulai sekarang
      </Button>
    </form>
  );
}

type Open = { kind: 'student'; no: string; first: StudentAction | null } | { kind: 'merges'; no: string } | { kind: 'extend' } | { kind: 'close' } | { kind: 'lock' };

function InstantExamView({ exam, serverUrl, onChanged }: { exam: InstantExam; serverUrl: string; onChanged: () => Promise<unknown> }) {
  const running = exam.status !== 'selesai';
  const monitor = useServerList(
    async () => panelApi<{ students: StudentRow[]; server_now: number }>(`${base(exam.id)}/monitor/students`),
    running ? 5000 : 0,
  );
  const results = useServerList(async () => panelApi<ExamResultsResponse>(`${base(exam.id)}/results`), running ? 15000 : 0);
  const now = useTick(1000);
  const [open, setOpen] = useState<Open | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [password, setPassword] = useState<{ who: string; password: string } | null>(null);
  const act = useAction();

  const rows = monitor.data?.students ?? [];
  const skew = monitor.data ? monitor.data.server_now - Date.now() : 0;
  const group: MonitorGroup = useMemo(
    () => ({
      session_id: exam.id,
      exam_id: exam.id,
      exam_title: exam.title,
      subject: exam.subject,
      session_name: 'Instan',
      starts_at: exam.starts_at,
      ends_at: exam.ends_at,
      running,
      simulation: false,
      has_later_session: false,
      students: rows,
    }),
    [exam, rows],
  );
  const rowOf = (no: string) => rows.find((r) => r.participant_no === no) ?? null;
  const current = open && (open.kind === 'student' || open.kind === 'merges') ? rowOf(open.no) : null;
  const done = async (message: string) => {
    setOpen(null);
    setNotice(message);
    await Promise.all([monitor.reload(), results.reload(), onChanged()]);
  };
  const students = `${base(exam.id)}/monitor/students`;
  const cannotLogIn = rows.filter((r) => r.attempt_id === 0);

  return (
    <section aria-labelledby="page-title" class="instant-view">
      <Link class="back-link" href={INSTANT_PATH}>
        ← Ujian instan
      </Link>
      <div class="page-head">
        <h1 id="page-title">{exam.title}</h1>
        <span class={`tag status-${exam.status}`}>{STATUS_TEXT[exam.status]}</span>
      </div>
      <p class="muted">
        {exam.classes.join(', ')} · {exam.duration_minutes} menit · sesi {clockText(exam.starts_at)}–{clockText(exam.ends_at)}
      </p>
      {running && (
        <div class="instant-token-box">
          <p>Token ujian</p>
          <output class="instant-token" aria-label="Token ujian" data-testid="instant-token">
            {exam.token}
          </output>
          {serverUrl && <p class="instant-url">Buka {serverUrl}, login, lalu ketik token ini.</p>}
        </div>
      )}
      {notice && <Alert kind="success">{notice}</Alert>}
      {act.error && <Alert kind="error">{act.error}</Alert>}
      <div class="page-actions instant-actions">
        {running && (
          <>
            <Button
              variant="secondary"
              busy={act.busy}
              onClick={() =>
                act.run(async () => {
                  await panelApi(`${base(exam.id)}/token`, { method: 'POST' });
                  await onChanged();
                  setNotice('Token diganti. Token lama tidak berlaku lagi.');
                })
              }
            >
              Ganti token
            </Button>
            <Button variant="secondary" onClick={() => setOpen({ kind: 'extend' })}>
              Tambah waktu semua
            </Button>
            <Button variant="danger" onClick={() => setOpen({ kind: 'close' })}>
              Akhiri ujian
            </Button>
          </>
        )}
        {!running && exam.grades_locked_at === 0 && (
          <Button variant="secondary" onClick={() => setOpen({ kind: 'lock' })}>
            Kunci nilai
          </Button>
        )}
        {exam.grades_locked_at > 0 && <span class="tag tag-lock">Nilai dikunci</span>}
      </div>

      <h2>Siswa</h2>
      {monitor.error && <Alert kind="error">{monitor.error}</Alert>}
      {!monitor.data && !monitor.error && <PageLoading />}
      {monitor.data && rows.length === 0 && <p class="muted">Belum ada siswa.</p>}
      {rows.length > 0 && (
        <div class="monitor">
          <GroupBlock
            group={group}
            rows={rows}
            picked={[]}
            multiRoom={false}
            selectable={false}
            serverNow={now + skew}
            onPick={() => undefined}
            onOpen={(no, first) => {
              setNotice(null);
              setOpen({ kind: 'student', no, first });
            }}
            onReview={(no) => setOpen({ kind: 'merges', no })}
          />
        </div>
      )}
      {running && cannotLogIn.length > 0 && <PasswordLookup examId={exam.id} rows={cannotLogIn} onShow={setPassword} />}

      <h2>Hasil</h2>
      {results.error && <Alert kind="error">{results.error}</Alert>}
      {results.data && <InstantResults data={results.data} />}

      {open?.kind === 'student' && current && (
        <StudentActionsDialog
          row={current}
          first={open.first}
          students={students}
          onClose={() => setOpen(null)}
          onDone={(m) => void done(m)}
          onReview={() => setOpen({ kind: 'merges', no: current.participant_no })}
        />
      )}
      {open?.kind === 'merges' && current && (
        <MergesDialog row={current} students={students} onClose={() => setOpen(null)} onChanged={() => void monitor.reload()} />
      )}
      {open?.kind === 'extend' && <ExtendAllDialog examId={exam.id} onClose={() => setOpen(null)} onDone={(m) => void done(m)} />}
      <Dialog open={open?.kind === 'close'} title="Akhiri ujian instan?" onClose={() => setOpen(null)}>
        {open?.kind === 'close' && (
          <ConfirmBox
            danger
            confirmLabel="Akhiri ujian"
            onCancel={() => setOpen(null)}
            onConfirm={async () => {
              await panelApi(`${base(exam.id)}/close`, { method: 'POST' });
              await done('Ujian diakhiri: siswa yang belum mulai tidak bisa masuk lagi; yang sedang mengerjakan lanjut sampai waktunya habis.');
            }}
          >
            <p>Siswa yang belum mulai tidak bisa masuk lagi. Siswa yang sedang mengerjakan tetap lanjut sampai waktunya sendiri habis.</p>
          </ConfirmBox>
        )}
      </Dialog>
      <Dialog open={open?.kind === 'lock'} title="Kunci nilai?" onClose={() => setOpen(null)}>
        {open?.kind === 'lock' && (
          <ConfirmBox
            confirmLabel="Kunci nilai"
            onCancel={() => setOpen(null)}
            onConfirm={async () => {
              const res = await panelApi<{ rejected_late: number }>(`${base(exam.id)}/lock`, { method: 'POST' });
              await done(`Nilai dikunci.${res.rejected_late > 0 ? ` ${res.rejected_late} jawaban terlambat ditolak.` : ''}`);
            }}
          >
            <p>Nilai menjadi final. Hanya admin yang bisa membuka kuncinya lagi.</p>
          </ConfirmBox>
        )}
      </Dialog>
      <Dialog open={password !== null} title="Password siswa" onClose={() => setPassword(null)}>
        {password && <StudentPassword who={password.who} password={password.password} onClose={() => setPassword(null)} />}
      </Dialog>
    </section>
  );
}

function ExtendAllDialog({ examId, onClose, onDone }: { examId: number; onClose: () => void; onDone: (message: string) => void }) {
  const [minutes, setMinutes] = useState('10');
  return (
    <Dialog open title="Tambah waktu semua siswa?" onClose={onClose}>
      <ConfirmBox
        confirmLabel="Tambah waktu"
        onCancel={onClose}
        onConfirm={async () => {
          const res = await panelApi<{ extended: number }>(`${base(examId)}/extend`, { method: 'POST', body: { minutes: Number(minutes) || 0 } });
          onDone(`Waktu ${res.extended} siswa ditambah ${minutes} menit.`);
        }}
      >
        <div class="field">
          <label for="instant-extend">Tambahan waktu (menit)</label>
          <input id="instant-extend" type="number" min={1} max={120} value={minutes} onInput={(e) => setMinutes((e.currentTarget as HTMLInputElement).value)} />
        </div>
      </ConfirmBox>
    </Dialog>
  );
}

// A participant who cannot log in: the teacher reads the initial password to them.
function PasswordLookup({ examId, rows, onShow }: { examId: number; rows: StudentRow[]; onShow: (p: { who: string; password: string }) => void }) {
  const [no, setNo] = useState('');
  const act = useAction();
  return (
    <div class="instant-password">
      <div class="field">
        <label for="instant-password-no">Siswa tidak bisa login?</label>
        <select id="instant-password-no" value={no} onChange={(e) => setNo((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">Pilih siswa…</option>
          {rows.map((r) => (
            <option key={r.participant_no} value={r.participant_no}>
              {r.name} ({r.participant_no})
            </option>
          ))}
        </select>
      </div>
      <Button
        variant="secondary"
        disabled={no === ''}
        busy={act.busy}
        onClick={() =>
          act.run(async () => {
            const res = await panelApi<{ password: string }>(`${base(examId)}/monitor/students/${encodeURIComponent(no)}/password`, { method: 'POST' });
            onShow({ who: rows.find((r) => r.participant_no === no)?.name ?? no, password: res.password });
          })
        }
      >
        Lihat password
      </Button>
      {act.error && <Alert kind="error">{act.error}</Alert>}
    </div>
  );
}

function InstantResults({ data }: { data: ExamResultsResponse }) {
  const r = data.results;
  return (
    <>
      <p class="results-facts">
        Selesai {data.finished} dari {r.rows.length}
        {data.finished > 0 && ` · rata-rata ${formatScore(data.average)} · tertinggi ${formatScore(data.max)} · terendah ${formatScore(data.min)}`}
      </p>
      <table class="instant-results" aria-label="Hasil ujian instan">
        <thead>
          <tr>
            <th scope="col">Siswa</th>
            <th scope="col">Kelas</th>
            <th scope="col">Status</th>
            <th scope="col">Nilai</th>
          </tr>
        </thead>
        <tbody>
          {r.rows.map((row) => (
            <tr key={row.participant_no} data-participant={row.participant_no}>
              <td>
                {row.name} <span class="muted">{row.participant_no}</span>
              </td>
              <td>{row.class_name}</td>
              <td>
                <StatusTag cell={row.cell} short />
              </td>
              <td>{scoreText(row.cell)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
