import { useEffect, useMemo, useState } from 'preact/hooks';
import { snippetText } from '../../../shared/markup/snippet';
import { PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link } from '../../router';
import { LoadError } from '../parts';
import { formatScore } from '../results/types';
import { Progress, RegradeNotice, useRegradePending } from './parts';
import { gradingHref, type EssayQuestion } from './types';
import './essays.css';

interface ExamGroup {
  examId: number;
  title: string;
  questions: EssayQuestion[];
  answered: number;
  graded: number;
}

// The questions in the server's order (exam title, then position), gathered per exam.
function byExam(questions: EssayQuestion[]): ExamGroup[] {
  const groups: ExamGroup[] = [];
  for (const q of questions) {
    let g = groups[groups.length - 1];
    if (!g || g.examId !== q.exam_id) {
      g = { examId: q.exam_id, title: q.exam_title, questions: [], answered: 0, graded: 0 };
      groups.push(g);
    }
    g.questions.push(q);
    g.answered += q.answered;
    g.graded += q.graded;
  }
  return groups;
}

function shortText(text: string, max = 160): string {
  return text.length > max ? text.slice(0, max - 1).trimEnd() + '…' : text;
}

function QuestionCard({ q }: { q: EssayQuestion }) {
  const done = q.answered > 0 && q.graded >= q.answered;
  const label = q.graded === 0 ? 'Mulai menilai' : done ? 'Periksa lagi' : 'Lanjutkan menilai';
  return (
    <li class="card essay-card" data-question={q.question_id}>
      <div class="essay-card-head">
        <span class="essay-number">Soal {q.number}</span>
        <span class="hint">bobot {formatScore(q.points)}</span>
        {done && <span class="tag tag-ok">Selesai dinilai</span>}
      </div>
      {/* Only a reminder of which question this is, its marks read but not drawn. */}
      <p class="essay-snippet">{shortText(snippetText(q.body, q.format))}</p>
      {q.answered === 0 ? (
        <p class="muted essay-none">Belum ada jawaban dari siswa yang sudah selesai.</p>
      ) : (
        <div class="essay-card-foot">
          <Progress graded={q.graded} answered={q.answered} />
          <Link
            class={`btn ${done ? 'btn-secondary' : 'btn-primary'}`}
            href={gradingHref(q.exam_id, q.question_id)}
            aria-label={`${label}: ${q.exam_title} soal ${q.number}`}
          >
            <span>{label}</span>
          </Link>
        </div>
      )}
    </li>
  );
}

// Every essay question of every exam, gathered per exam, with how many of its answers a teacher
// has scored; each opens the grading of its answers.
export function EssayListPage() {
  const [questions, setQuestions] = useState<EssayQuestion[] | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setQuestions((await panelApi<{ questions: EssayQuestion[] }>('/api/panel/guru/essays')).questions);
    });
  useEffect(() => {
    reload();
  }, []);
  const regrading = useRegradePending(reload);
  const groups = useMemo(() => byExam(questions ?? []), [questions]);

  return (
    <section aria-labelledby="page-title" class="essays-page">
      <div class="page-head">
        <h1 id="page-title">Koreksi esai</h1>
      </div>
      <p class="muted">Jawaban esai siswa yang sudah selesai mengerjakan ujian. Nilai siswa tetap sementara sampai semua esainya dinilai.</p>
      <RegradeNotice pending={regrading} />
      {!questions ? (
        load.error ? (
          <LoadError message={load.error} busy={load.busy} onRetry={reload} />
        ) : (
          <PageLoading />
        )
      ) : groups.length === 0 ? (
        <div class="card empty">
          <p>Belum ada soal esai di ujian mana pun.</p>
        </div>
      ) : (
        groups.map((g) => (
          <section key={g.examId} class="essay-exam" aria-labelledby={`exam-${g.examId}`}>
            <h2 id={`exam-${g.examId}`}>{g.title}</h2>
            <p class="hint">
              {g.questions.length} soal esai · {g.graded} dari {g.answered} jawaban dinilai
            </p>
            <ol class="essay-cards">
              {g.questions.map((q) => (
                <QuestionCard key={q.question_id} q={q} />
              ))}
            </ol>
          </section>
        ))
      )}
    </section>
  );
}
