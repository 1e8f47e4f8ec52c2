import { useEffect, useMemo, useState } from 'preact/hooks';
import { Alert, Button, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { apiPath } from '../../../shared/contract/api';
import { Link, navigate } from '../../router';
import { PrintHeading, PrintSignatures } from './PrintFrame';
import { LoadError } from '../parts';
import { examHref, EXAMS_PATH } from '../exams/types';
import { GradeLock, MakeupDialog } from '../exams/admin';
import { AnswerText, DownloadButton, scoreText, StatusTag } from './parts';
import { detailHref, formatScore, TEACHER_EXAMS_PATH, type ExamResultsResponse, type ResultRow } from './types';
import './results.css';

type Sort = 'kelas' | 'nama' | 'nilai';

const TYPE_SHORT: Record<string, string> = {
  single_choice: 'PG',
  multiple_choice: 'PG kompleks',
  true_false: 'B/S',
  short_answer: 'Isian',
  essay: 'Esai',
};

// Finished first by score, then those still working, then those who never started.
function scoreRank(row: ResultRow): number {
  if (!row.cell) return -2;
  if (row.cell.status !== 'selesai') return -1;
  return row.cell.score;
}

function sortRows(rows: ResultRow[], sort: Sort): ResultRow[] {
  const byName = (a: ResultRow, b: ResultRow) =>
    a.name.localeCompare(b.name, 'id') || a.participant_no.localeCompare(b.participant_no, 'id');
  const out = [...rows];
  if (sort === 'nama') out.sort(byName);
  if (sort === 'kelas') out.sort((a, b) => a.class_name.localeCompare(b.class_name, 'id', { numeric: true }) || byName(a, b));
  if (sort === 'nilai') out.sort((a, b) => scoreRank(b) - scoreRank(a) || byName(a, b));
  return out;
}

// Room names are trimmed, so a lone space names no room and can stand for "without a room".
const NO_ROOM = ' ';

// The results of one scheduled exam: its summary, one row per participant with score and status,
// every answer with its tick or cross on request, filters and sorting, and a printable table.
export function ExamResultsPage({ id, group, teacher = false }: { id: number; group: string; teacher?: boolean }) {
  const [data, setData] = useState<ExamResultsResponse | null>(null);
  const [showAnswers, setShowAnswers] = useState(false);
  const [classFilter, setClassFilter] = useState('');
  const [roomFilter, setRoomFilter] = useState('');
  const [sort, setSort] = useState<Sort>('kelas');
  const [makeup, setMakeup] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const load = useAction();

  const reload = () =>
    load.run(async () => {
      setData(
        await panelApi<ExamResultsResponse>(apiPath(teacher ? 'teacherExamResults' : 'examResults', { id })),
      );
    });
  useEffect(() => {
    reload();
  }, [id]);

  const results = data?.results;
  const classes = useMemo(() => [...new Set(results?.rows.map((r) => r.class_name))].sort(), [results]);
  const rooms = useMemo(() => [...new Set(results?.rows.map((r) => r.room_name))].sort(), [results]);
  const shown = useMemo(() => {
    if (!results) return [];
    const filtered = results.rows.filter(
      (r) =>
        (classFilter === '' || r.class_name === classFilter) &&
        (roomFilter === '' || r.room_name === (roomFilter === NO_ROOM ? '' : roomFilter)),
    );
    return sortRows(filtered, sort);
  }, [results, classFilter, roomFilter, sort]);

  const back = teacher ? (
    <Link class="back-link no-print" href={TEACHER_EXAMS_PATH}>
      ← Hasil ujian
    </Link>
  ) : (
    <Link class="back-link no-print" href={examHref(EXAMS_PATH, null, group)}>
      ← Jadwal ujian
    </Link>
  );
  if (!results || !data) {
    return (
      <section aria-labelledby="page-title">
        {back}
        <h1 id="page-title">Hasil ujian</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={reload} /> : <PageLoading />}
      </section>
    );
  }

  const working = results.rows.filter((r) => r.cell?.status === 'mengerjakan').length;
  const notStarted = results.rows.filter((r) => !r.cell).length;
  const filtered = classFilter !== '' || roomFilter !== '';

  return (
    <section aria-labelledby="page-title" class="results-page">
      {back}
      <PrintHeading />
      <div class="page-head">
        <h1 id="page-title">Hasil {results.title}</h1>
        <div class="page-actions no-print">
          {!teacher && notStarted > 0 && !results.simulation && (
            <Button
              variant="secondary"
              onClick={() => {
                setNotice(null);
                setMakeup(true);
              }}
            >
              Ujian susulan ({notStarted} belum mulai)
            </Button>
          )}
          {!teacher && (
            <DownloadButton path={`/api/panel/admin/exams/${id}/results.xlsx`} name="nilai.xlsx">
              Unduh Excel
            </DownloadButton>
          )}
          <Button variant="secondary" onClick={() => window.print()}>
            Cetak
          </Button>
        </div>
      </div>
      {notice && <Alert kind="success">{notice}</Alert>}
      {makeup && (
        <MakeupDialog
          examId={id}
          title={results.title}
          onClose={() => setMakeup(false)}
          onDone={(message) => {
            setMakeup(false);
            setNotice(message);
          }}
        />
      )}
      <p class="results-facts">
        <span>{results.subject}</span>
        {results.group_name && <span>Grup {results.group_name}</span>}
        <span>
          {results.questions.length} soal · total bobot {formatScore(results.max_points)}
        </span>
        {results.simulation && <span class="tag tag-me">Simulasi · bukan nilai resmi</span>}
        {results.grades_locked_at > 0 ? (
          <span class="tag tag-lock">Nilai dikunci</span>
        ) : (
          <span class="tag tag-off">Belum dikunci · nilai masih bisa berubah</span>
        )}
      </p>
      {!teacher && (
        <GradeLock
          examId={id}
          lockedAt={results.grades_locked_at}
          onChanged={async () => {
            await reload();
          }}
        />
      )}

      <dl class="results-summary" aria-label="Ringkasan">
        <div>
          <dt>Selesai</dt>
          <dd>
            {data.finished} <small>dari {results.rows.length}</small>
          </dd>
        </div>
        <div>
          <dt>Rata-rata</dt>
          <dd>{data.finished > 0 ? formatScore(data.average) : '—'}</dd>
        </div>
        <div>
          <dt>Tertinggi</dt>
          <dd>{data.finished > 0 ? formatScore(data.max) : '—'}</dd>
        </div>
        <div>
          <dt>Terendah</dt>
          <dd>{data.finished > 0 ? formatScore(data.min) : '—'}</dd>
        </div>
        <div>
          <dt>Masih mengerjakan</dt>
          <dd>{working}</dd>
        </div>
        <div>
          <dt>Belum mulai</dt>
          <dd>{notStarted}</dd>
        </div>
      </dl>

      <div class="results-controls no-print">
        <div class="field">
          <label for="results-class">Kelas</label>
          <select id="results-class" value={classFilter} onChange={(e) => setClassFilter((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">Semua kelas</option>
            {classes.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="results-room">Ruang</label>
          <select id="results-room" value={roomFilter} onChange={(e) => setRoomFilter((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">Semua ruang</option>
            {rooms.map((r) => (
              <option key={r || NO_ROOM} value={r || NO_ROOM}>
                {r || 'Tanpa ruang'}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="results-sort">Urutkan</label>
          <select id="results-sort" value={sort} onChange={(e) => setSort((e.currentTarget as HTMLSelectElement).value as Sort)}>
            <option value="kelas">Kelas, lalu nama</option>
            <option value="nama">Nama</option>
            <option value="nilai">Nilai tertinggi</option>
          </select>
        </div>
        <label class="check-field">
          <input type="checkbox" checked={showAnswers} onChange={(e) => setShowAnswers((e.currentTarget as HTMLInputElement).checked)} />
          Tampilkan semua jawaban
        </label>
      </div>
      {filtered && (
        <p class="print-only">
          Disaring: {classFilter ? `kelas ${classFilter}` : 'semua kelas'},{' '}
          {roomFilter ? `ruang ${roomFilter === NO_ROOM ? '(tanpa ruang)' : roomFilter}` : 'semua ruang'}.
        </p>
      )}

      {results.rows.length === 0 ? (
        <div class="card empty">
          <p>Ujian ini belum punya peserta.</p>
        </div>
      ) : shown.length === 0 ? (
        <div class="card empty">
          <p>Tidak ada peserta pada pilihan ini.</p>
        </div>
      ) : (
        <div class={`results-scroll${showAnswers ? ' with-answers' : ''}`}>
          <table class="data-table results-table" aria-label={`Nilai ${results.title}`}>
            <thead>
              <tr>
                <th scope="col" class="num">
                  No.
                </th>
                <th scope="col">No. peserta</th>
                <th scope="col">Nama</th>
                <th scope="col">Kelas</th>
                <th scope="col">Ruang</th>
                <th scope="col" class="num">
                  Nilai
                </th>
                <th scope="col">Status</th>
                <th scope="col" class="no-print">
                  <span class="visually-hidden">Rincian</span>
                </th>
                {showAnswers &&
                  results.questions.map((q) => (
                    <th scope="col" key={q.number} class="answer-col" title={`Soal ${q.number} · ${TYPE_SHORT[q.type] ?? q.type} · kunci: ${q.key}`}>
                      {q.number}
                      <span class="answer-key">{q.key}</span>
                    </th>
                  ))}
              </tr>
            </thead>
            <tbody>
              {shown.map((r, i) => (
                <tr
                  key={r.participant_no}
                  data-participant={r.participant_no}
                  class={r.cell ? 'opens' : undefined}
                  onClick={(e) => {
                    if (!r.cell || (e.target as HTMLElement).closest('a, button')) return;
                    navigate(detailHref(r.cell.attempt_id, teacher));
                  }}
                >
                  <td class="num" data-label="No.">
                    {i + 1}
                  </td>
                  <td data-label="No. peserta" class="nowrap">
                    {r.participant_no}
                  </td>
                  <td data-label="Nama" class="name-cell">
                    {r.name}
                  </td>
                  <td data-label="Kelas">{r.class_name}</td>
                  <td data-label="Ruang">{r.room_name || '—'}</td>
                  <td data-label="Nilai" class="num score-cell">
                    {scoreText(r.cell)}
                  </td>
                  <td data-label="Status">
                    <StatusTag cell={r.cell} short />
                  </td>
                  <td class="actions no-print">
                    {r.cell && (
                      <Link class="btn btn-secondary" href={detailHref(r.cell.attempt_id, teacher)} aria-label={`Rincian ${r.name}`}>
                        <span>Rincian</span>
                      </Link>
                    )}
                  </td>
                  {showAnswers &&
                    results.questions.map((q, k) => (
                      <td key={q.number} data-label={`Soal ${q.number}`} class={q.type === 'essay' ? 'answer-col essay-col' : 'answer-col'}>
                        {r.answers ? <AnswerText text={r.answers[k]} /> : <span class="muted">—</span>}
                      </td>
                    ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <p class="hint results-note">
        Nilai 0–100 dari total bobot. "Sementara" berarti ada esai yang belum dikoreksi guru dan dihitung 0 dulu.
      </p>
      <PrintSignatures date={Date.now()} />
    </section>
  );
}
