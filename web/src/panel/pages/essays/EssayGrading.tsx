import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, messageOf } from '../../../shared/api';
import { CODES } from '../../../shared/contract/api';
import { Markup } from '../../../shared/markup/Markup';
import { Alert, Button, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { panelImageSource } from '../../media';
import { Link, useLeaveGuard } from '../../router';
import { staffStore } from '../../session';
import type { EditQuestion } from '../bank/types';
import { LoadError } from '../parts';
import { formatScore } from '../results/types';
import { Progress, RegradeNotice, useRegradePending } from './parts';
import { ESSAYS_PATH, parseScore, scoreInput, type EssayAnswer, type EssayQuestion, type Grade } from './types';
import './essays.css';

// What the teacher has typed for one answer, kept while they move between answers.
interface Draft {
  score: string;
  note: string;
}

// The last word on one answer: a save on its way, or what the server answered.
type Mark = { kind: 'saving' } | { kind: 'error'; message: string } | { kind: 'changed'; message: string };

// How the question's text is drawn: its format and pictures come from the bank; a question the
// bank cannot show is drawn as plain text.
type View = Pick<EditQuestion, 'format' | 'image' | 'images'>;

interface Saved {
  position: number;
  name: string;
  earned: number;
  grade: Grade;
}

function draftOf(a: EssayAnswer, drafts: Record<number, Draft>): Draft {
  return drafts[a.attempt_id] ?? { score: scoreInput(a.earned), note: a.note };
}

// Typed but not saved: a score or note other than the stored one.
function isDirty(a: EssayAnswer, drafts: Record<number, Draft>): boolean {
  const d = drafts[a.attempt_id];
  if (!d) return false;
  const typed = parseScore(d.score);
  return typed !== a.earned || d.note.trim() !== a.note;
}

// Where the teacher starts: the first answer nobody has scored yet, else the first.
function firstOpen(answers: EssayAnswer[]): number {
  return Math.max(0, answers.findIndex((a) => a.earned === null));
}

function Kbd({ children }: { children: string }) {
  return <kbd>{children}</kbd>;
}

// The answers to one essay question, one at a time: the student's text, a score and a note. Enter
// in the score saves and opens the next answer, so a teacher can work through a class from the
// keyboard; everything typed stays on the page until it is saved.
export function EssayGradingPage({ examId, questionId }: { examId: number; questionId: number }) {
  const [question, setQuestion] = useState<EssayQuestion | null>(null);
  const [view, setView] = useState<View | null>(null);
  const [answers, setAnswers] = useState<EssayAnswer[] | null>(null);
  const [index, setIndex] = useState(0);
  const [drafts, setDrafts] = useState<Record<number, Draft>>({});
  const [marks, setMarks] = useState<Record<number, Mark>>({});
  const [saved, setSaved] = useState<Saved | null>(null);
  const [finished, setFinished] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const load = useAction();
  const saving = useRef(false);
  const scoreRef = useRef<HTMLInputElement>(null);
  const cardRef = useRef<HTMLElement>(null);
  const answersPath = `/api/panel/guru/essays/${examId}/${questionId}`;

  const loadAll = () =>
    load.run(async () => {
      const [list, res, bank] = await Promise.all([
        panelApi<{ questions: EssayQuestion[] }>('/api/panel/guru/essays'),
        panelApi<{ answers: EssayAnswer[] }>(answersPath),
        panelApi<EditQuestion>(`/api/panel/guru/questions/${questionId}`).catch(() => null),
      ]);
      const q = list.questions.find((x) => x.exam_id === examId && x.question_id === questionId);
      if (!q) throw new ApiError(404, 'esai_tidak_ditemukan', 'Soal esai ini tidak ada di ujian tersebut.');
      setQuestion(q);
      setView(bank ? { format: bank.format, image: bank.image, images: bank.images } : null);
      setAnswers(res.answers);
      setIndex(firstOpen(res.answers));
    });
  useEffect(() => {
    loadAll();
  }, [examId, questionId]);

  // Reads the answers again, keeping what was typed and staying on the same student where possible.
  const refresh = async (current: number | undefined) => {
    const res = await panelApi<{ answers: EssayAnswer[] }>(answersPath);
    setAnswers(res.answers);
    const at = res.answers.findIndex((a) => a.attempt_id === current);
    setIndex(at >= 0 ? at : Math.min(index, Math.max(0, res.answers.length - 1)));
    return at >= 0;
  };
  const regrading = useRegradePending(() => {
    refresh(answers?.[index]?.attempt_id).catch(() => {});
  });

  const dirty = !!answers && answers.some((a) => isDirty(a, drafts));
  useLeaveGuard(dirty, 'Ada nilai esai yang belum disimpan. Tinggalkan halaman ini?');

  const current = answers?.[index];
  // Each answer opens with the score field ready for typing, its old value selected. Moving on
  // brings the new answer's beginning into view; the first one leaves the question in view.
  const opened = useRef(false);
  useEffect(() => {
    const input = scoreRef.current;
    if (!input) return;
    const card = cardRef.current;
    if (opened.current && card) {
      const top = card.getBoundingClientRect().top;
      if (top < 0 || top > window.innerHeight / 2) card.scrollIntoView({ block: 'start' });
    }
    opened.current = true;
    input.focus({ preventScroll: true });
    input.select();
  }, [current?.attempt_id, !!question]);

  const go = (to: number) => {
    if (!answers || saving.current || to < 0 || to >= answers.length) return;
    setFinished(false);
    setIndex(to);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (e.key === 'ArrowDown') go(index + 1);
      else if (e.key === 'ArrowUp') go(index - 1);
      else return;
      e.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  const setMark = (id: number, mark: Mark | null) =>
    setMarks((m) => {
      const next = { ...m };
      if (mark) next[id] = mark;
      else delete next[id];
      return next;
    });

  const edit = (a: EssayAnswer, change: Partial<Draft>) => {
    setDrafts((d) => ({ ...d, [a.attempt_id]: { ...draftOf(a, d), ...change } }));
    if (marks[a.attempt_id]?.kind === 'error') setMark(a.attempt_id, null);
  };

  // After a save: the next answer in order; past the last one, the first still without a score.
  const advance = (list: EssayAnswer[], from: number) => {
    if (from + 1 < list.length) return go(from + 1);
    const open = list.findIndex((a) => a.earned === null);
    if (open >= 0) return go(open);
    setFinished(true);
  };

  const save = async () => {
    if (!answers || !current || !question || saving.current) return;
    const a = current;
    const d = draftOf(a, drafts);
    const earned = parseScore(d.score);
    if (earned === null) return setMark(a.attempt_id, { kind: 'error', message: 'Isi nilai esai.' });
    if (Number.isNaN(earned)) {
      return setMark(a.attempt_id, { kind: 'error', message: 'Tulis nilai dengan angka, misalnya 2,5.' });
    }
    if (earned === a.earned && d.note.trim() === a.note) return advance(answers, index);

    saving.current = true;
    setMark(a.attempt_id, { kind: 'saving' });
    try {
      const grade = await panelApi<Grade>(`/api/panel/guru/essays/${a.attempt_id}/${question.question_id}`, {
        method: 'PUT',
        body: { earned, note: d.note, answer_version: a.answer_version },
      });
      const me = staffStore.get()?.username ?? '';
      const stored = { ...a, earned, note: d.note.trim(), graded_by: me, score: grade.score };
      const list = answers.map((x) => (x.attempt_id === a.attempt_id ? stored : x));
      setAnswers(list);
      setDrafts((all) => {
        const next = { ...all };
        delete next[a.attempt_id];
        return next;
      });
      setMark(a.attempt_id, null);
      setSaved({ position: index + 1, name: a.name, earned, grade });
      saving.current = false;
      advance(list, index);
    } catch (err) {
      saving.current = false;
      const message = messageOf(err);
      if (err instanceof ApiError && err.code === CODES.answerChanged) {
        // The student's text is no longer the one on screen: show the new one with the reason.
        setMark(a.attempt_id, { kind: 'changed', message });
        try {
          const still = await refresh(a.attempt_id);
          if (!still) setNotice(`Jawaban ${a.name} sekarang kosong atau tidak perlu dinilai lagi, jadi tidak ada di daftar.`);
        } catch (again) {
          setMark(a.attempt_id, { kind: 'error', message: messageOf(again) });
        }
        return;
      }
      setMark(a.attempt_id, { kind: 'error', message });
    }
  };

  const back = (
    <Link class="back-link" href={ESSAYS_PATH}>
      ← Koreksi esai
    </Link>
  );
  if (!question || !answers) {
    return (
      <section aria-labelledby="page-title">
        {back}
        <h1 id="page-title">Koreksi esai</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={loadAll} /> : <PageLoading />}
      </section>
    );
  }

  const graded = answers.filter((a) => a.earned !== null).length;
  const points = formatScore(question.points);
  const format = view?.format ?? 'plain';

  return (
    <section aria-labelledby="page-title" class="essays-page grading-page">
      {back}
      <div class="page-head">
        <h1 id="page-title">
          {question.exam_title} · Soal {question.number}
        </h1>
      </div>
      <div class="grading-facts">
        <span class="muted">Bobot {points}</span>
        <Progress graded={graded} answered={answers.length} />
      </div>
      <RegradeNotice pending={regrading} />
      {notice && <Alert kind="warning">{notice}</Alert>}

      <div class="grading-layout">
        <details class="card grading-question" open>
          <summary>Soal dan rubrik</summary>
          {view?.image && (
            <Markup
              class="detail-attached"
              text={`![gambar soal](gambar:${view.image.hash})`}
              format="rich"
              images={[view.image]}
              imageSource={panelImageSource}
            />
          )}
          <Markup class="grading-body" text={question.body} format={format} images={view?.images} imageSource={panelImageSource} />
          <h2 class="grading-sub">Rubrik penilaian</h2>
          {question.rubric.trim() ? (
            <div class="grading-rubric">{question.rubric}</div>
          ) : (
            <p class="muted">Soal ini tidak punya rubrik.</p>
          )}
        </details>

        <div class="grading-main">
          {answers.length === 0 ? (
            <div class="card empty">
              <p>Belum ada jawaban untuk soal ini dari siswa yang sudah selesai mengerjakan.</p>
            </div>
          ) : (
            current && (
              <AnswerCard
                key={current.attempt_id}
                cardRef={cardRef}
                scoreRef={scoreRef}
                answer={current}
                position={index + 1}
                total={answers.length}
                points={question.points}
                draft={draftOf(current, drafts)}
                dirty={isDirty(current, drafts)}
                mark={marks[current.attempt_id]}
                onEdit={(change) => edit(current, change)}
                onSave={save}
                onPrev={index > 0 ? () => go(index - 1) : undefined}
                onNext={index + 1 < answers.length ? () => go(index + 1) : undefined}
              />
            )
          )}
          {finished && (
            <Alert kind="success">
              Semua {answers.length} jawaban soal ini sudah dinilai. <Link href={ESSAYS_PATH}>Kembali ke daftar soal</Link>
            </Alert>
          )}
          {saved && (
            <p class="grading-saved" role="status">
              Jawaban {saved.position} ({saved.name}) tersimpan: {formatScore(saved.earned)} dari {points}. Nilai ujiannya
              sekarang {formatScore(saved.grade.score)}
              {saved.grade.pending_essays > 0 ? `, masih sementara (${saved.grade.pending_essays} esai lagi).` : ', final.'}
            </p>
          )}
          {answers.length > 0 && (
            <nav class="grading-index" aria-label="Semua jawaban">
              <h2 class="grading-sub">Semua jawaban</h2>
              <ol>
                {answers.map((a, i) => {
                  const state =
                    marks[a.attempt_id]?.kind === 'error' || marks[a.attempt_id]?.kind === 'changed'
                      ? 'is-error'
                      : isDirty(a, drafts)
                        ? 'is-dirty'
                        : a.earned !== null
                          ? 'is-done'
                          : '';
                  const words =
                    state === 'is-error'
                      ? 'perlu dilihat'
                      : state === 'is-dirty'
                        ? 'belum disimpan'
                        : a.earned !== null
                          ? `nilai ${formatScore(a.earned)}`
                          : 'belum dinilai';
                  return (
                    <li key={a.attempt_id}>
                      <button
                        type="button"
                        class={`grading-chip ${state}`}
                        aria-current={i === index ? 'true' : undefined}
                        aria-label={`Jawaban ${i + 1}, ${a.name}, ${words}`}
                        title={`${a.name} · ${words}`}
                        onClick={() => go(i)}
                      >
                        {i + 1}
                      </button>
                    </li>
                  );
                })}
              </ol>
            </nav>
          )}
        </div>
      </div>
    </section>
  );
}

function AnswerState({ answer, dirty, mark, points }: { answer: EssayAnswer; dirty: boolean; mark?: Mark; points: number }) {
  if (mark?.kind === 'saving') return <span class="tag tag-off">Menyimpan…</span>;
  if (dirty) return <span class="tag tag-unsaved">Belum disimpan</span>;
  if (answer.earned === null) return <span class="tag tag-off">Belum dinilai</span>;
  return (
    <span class="tag tag-ok" title={answer.graded_by ? `oleh ${answer.graded_by}` : undefined}>
      Tersimpan · {formatScore(answer.earned)} / {formatScore(points)}
    </span>
  );
}

function AnswerCard({
  cardRef,
  scoreRef,
  answer: a,
  position,
  total,
  points,
  draft,
  dirty,
  mark,
  onEdit,
  onSave,
  onPrev,
  onNext,
}: {
  cardRef: { current: HTMLElement | null };
  scoreRef: { current: HTMLInputElement | null };
  answer: EssayAnswer;
  position: number;
  total: number;
  points: number;
  draft: Draft;
  dirty: boolean;
  mark?: Mark;
  onEdit: (change: Partial<Draft>) => void;
  onSave: () => void;
  onPrev?: () => void;
  onNext?: () => void;
}) {
  const problem = mark?.kind === 'error' || mark?.kind === 'changed' ? mark : null;
  return (
    <article ref={cardRef} class="card answer-card" aria-labelledby="answer-title" data-attempt={a.attempt_id}>
      <header class="answer-head">
        <h2 id="answer-title">
          Jawaban {position} dari {total}
        </h2>
        <AnswerState answer={a} dirty={dirty} mark={mark} points={points} />
      </header>
      <p class="answer-who" id="answer-who">
        <strong>{a.name}</strong> · Kelas {a.class_name} · {a.participant_no}
      </p>
      {/* The student's own words, exactly as typed. */}
      <div class="essay-text" data-field="essay">
        {a.text}
      </div>
      {problem?.kind === 'changed' && <Alert kind="warning">{problem.message} Jawaban terbaru sudah dimuat di atas.</Alert>}
      <form
        class="answer-form"
        onSubmit={(e) => {
          e.preventDefault();
          onSave();
        }}
      >
        <div class="field score-field">
          <label for="essay-score">Nilai (0–{formatScore(points)})</label>
          <div class="score-input">
            <input
              ref={scoreRef}
              id="essay-score"
              name="essay-score"
              type="text"
              inputMode="decimal"
              autocomplete="off"
              value={draft.score}
              aria-invalid={problem?.kind === 'error' ? 'true' : undefined}
              aria-describedby={problem?.kind === 'error' ? 'answer-title answer-who essay-score-error' : 'answer-title answer-who'}
              onInput={(e) => onEdit({ score: (e.currentTarget as HTMLInputElement).value })}
            />
            <span class="muted">/ {formatScore(points)}</span>
          </div>
          {problem?.kind === 'error' && (
            <div id="essay-score-error" class="score-error">
              <Alert kind="error">{problem.message}</Alert>
            </div>
          )}
        </div>
        <div class="field">
          <label for="essay-note">Catatan guru (boleh kosong)</label>
          <textarea
            id="essay-note"
            name="essay-note"
            rows={2}
            maxLength={1000}
            value={draft.note}
            onInput={(e) => onEdit({ note: (e.currentTarget as HTMLTextAreaElement).value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                onSave();
              }
            }}
          />
        </div>
        <div class="answer-actions">
          <Button variant="secondary" onClick={onPrev} disabled={!onPrev}>
            ‹ Sebelumnya
          </Button>
          <Button type="submit" busy={mark?.kind === 'saving'}>
            Simpan &amp; lanjut
          </Button>
          <Button variant="secondary" onClick={onNext} disabled={!onNext}>
            Berikutnya ›
          </Button>
        </div>
        <p class="hint answer-keys">
          <Kbd>Enter</Kbd> simpan &amp; lanjut · <Kbd>Ctrl</Kbd>+<Kbd>Enter</Kbd> dari catatan · <Kbd>Alt</Kbd>+<Kbd>↓</Kbd>{' '}
          / <Kbd>Alt</Kbd>+<Kbd>↑</Kbd> jawaban berikutnya / sebelumnya tanpa menyimpan
        </p>
      </form>
    </article>
  );
}
