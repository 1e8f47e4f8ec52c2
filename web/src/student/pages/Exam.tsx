import { useEffect, useMemo, useState } from 'preact/hooks';
import { Markup } from '../../shared/markup/Markup';
import { useStore } from '../../shared/store';
import { Alert, Button, Dialog, PageLoading } from '../../shared/ui';
import { bannerInExam, OfflineBanner, useOnline } from '../offline';
import { serverNow } from '../clock';
import { ExamController, type ExamView, type KeptReceipt } from '../exam/controller';
import { fitText, formatRemaining, isAnswered, letterOf, tally } from '../exam/logic';
import { prefsStore, scaleOf, setTextSize, TEXT_SIZES, type TextSize } from '../prefs';
import type { KeptAttempt, PaperQuestion, Student } from '../types';

const WARNING_MS = 5 * 60 * 1000;
// The room left in an answer box is shown only when it starts to matter: an essay of a few
// paragraphs is nowhere near the limit, and a large number would only worry the student.
const SHOW_LEFT_BELOW = 1000;

const ENDED_BY_PROCTOR = 'Ujianmu diakhiri oleh pengawas';

const TYPE_HINTS: Record<PaperQuestion['type'], string> = {
  single_choice: 'Pilih satu jawaban.',
  multiple_choice: 'Pilih semua jawaban yang benar.',
  true_false: 'Pilih Benar atau Salah.',
  short_answer: 'Tulis jawaban singkat.',
  essay: 'Tulis jawabanmu.',
};

function useNow(): number {
  const [now, setNow] = useState(serverNow());
  useEffect(() => {
    const timer = setInterval(() => setNow(serverNow()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// The exam of one attempt, from the paper to the receipt.
export function ExamScreen({ student, kept, onDone }: { student: Student; kept: KeptAttempt; onDone: () => void }) {
  const controller = useMemo(() => new ExamController(student.participant_no, kept), [kept.attempt.id]);
  useEffect(() => {
    void controller.open();
    return () => controller.stop();
  }, [controller]);
  const view = useStore(controller.view);
  const title = view.paper?.exam_title ?? kept.attempt.exam_title;

  switch (view.phase) {
    case 'loading':
      return <PageLoading label="Memuat soal…" />;
    case 'failed':
      return (
        <main class="student-page">
          <section class="card exam-message">
            <h1>{title}</h1>
            <Alert kind="error">{view.loadError}</Alert>
            <p class="muted">Soal belum bisa dimuat. Halaman mencoba lagi sendiri saat jaringan kembali.</p>
            <Button onClick={() => controller.retryNow()} class="btn-block">
              Coba lagi
            </Button>
          </section>
        </main>
      );
    case 'finishing':
      return <Finishing view={view} title={title} />;
    case 'receipt':
      return <ReceiptView receipt={view.receipt!} student={student} title={title} onDone={onDone} />;
    default:
      return <Working controller={controller} view={view} title={title} />;
  }
}

function Working({ controller, view, title }: { controller: ExamController; view: ExamView; title: string }) {
  const prefs = useStore(prefsStore);
  const now = useNow();
  const [navOpen, setNavOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const paper = view.paper!;
  const q = paper.questions[view.current];
  const remaining = view.endsAt - now;
  const warning = remaining <= WARNING_MS;
  const last = view.current === paper.questions.length - 1;

  // Laptop keys: arrows move between questions, letters choose an option (outside text boxes).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || confirming || view.locked) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === 'TEXTAREA' || (target.tagName === 'INPUT' && (target as HTMLInputElement).type === 'text'))) return;
      if (target && target.tagName === 'SELECT') return;
      if (e.key === 'ArrowRight') {
        controller.go(view.current + 1);
        e.preventDefault();
      } else if (e.key === 'ArrowLeft') {
        controller.go(view.current - 1);
        e.preventDefault();
      } else if (/^[a-jA-J]$/.test(e.key) && q.options.length > 0) {
        const k = e.key.toUpperCase().charCodeAt(0) - 65;
        const option = q.options[k];
        if (!option) return;
        if (q.type === 'multiple_choice') toggleOption(controller, q, option.id);
        else void controller.choose(q.id, option.id);
        e.preventDefault();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller, view.current, q, confirming, view.locked]);

  const counts = tally(paper.questions, view.rows);
  const online = useOnline();
  useEffect(() => {
    bannerInExam.set(true);
    return () => bannerInExam.set(false);
  }, []);

  return (
    <div class="exam" style={{ '--text-scale': String(scaleOf(prefs.ukuran)) }}>
      <header class="exam-bar">
        {!online && <OfflineBanner />}
        <div class="exam-title" title={title}>
          {title}
        </div>
        <div class={'exam-timer' + (warning ? ' is-warning' : '')} role="timer" aria-label="Sisa waktu">
          {formatRemaining(remaining)}
        </div>
        <div class={'exam-sync' + (view.pending > 0 ? ' is-pending' : '')} data-testid="pending" aria-live="polite">
          {view.pending > 0 ? `${view.pending} jawaban belum terkirim` : '✓ Semua jawaban terkirim'}
        </div>
        <label class="exam-size">
          <span class="visually-hidden">Ukuran huruf</span>
          <select
            aria-label="Ukuran huruf"
            value={prefs.ukuran}
            onChange={(e) => setTextSize((e.currentTarget as HTMLSelectElement).value as TextSize)}
          >
            {TEXT_SIZES.map((s) => (
              <option key={s.id} value={s.id}>
                Aa {s.label}
              </option>
            ))}
          </select>
        </label>
      </header>

      {warning && remaining > 0 && (
        <div class="exam-warning" role="alert">
          Waktu tinggal kurang dari 5 menit. Periksa jawabanmu.
        </div>
      )}
      {view.addedMinutes > 0 && (
        <div class="exam-added" role="status">
          <strong>+{view.addedMinutes} menit dari pengawas</strong>
          <button type="button" class="btn btn-ghost" onClick={() => controller.dismissAddedTime()}>
            Oke
          </button>
        </div>
      )}
      {view.held && (
        <Alert kind="info">Jawabanmu disimpan di perangkat ini dan dikirim setelah data ujianmu termuat dari server.</Alert>
      )}
      {view.oldDeviceWaiting > 0 && (
        <Alert kind="info">
          {view.oldDeviceWaiting} perubahan jawaban dari HP lamamu sudah diteruskan ke pengawas dan baru berlaku setelah
          pengawas menerimanya.
        </Alert>
      )}
      {view.sendError && <Alert kind="error">{view.sendError}</Alert>}
      {view.storeError && <Alert kind="error">{view.storeError}</Alert>}

      {/* Locked, the question is not on the page at all: the lock must not be a window onto it. */}
      {!view.locked && (
        <div class="exam-main">
          <main class="exam-question" aria-live="polite">
            <QuestionCard controller={controller} question={q} view={view} />
          </main>
          <aside class={'exam-nav' + (navOpen ? ' is-open' : '')} id="exam-nav">
            <Navigator
              view={view}
              onPick={(k) => {
                controller.go(k);
                setNavOpen(false);
              }}
            />
            <p class="exam-nav-count">
              {counts.answered} dijawab · {counts.flagged} ragu-ragu · {counts.empty} kosong
            </p>
            <Button variant="danger" class="btn-block" onClick={() => setConfirming(true)}>
              Selesai ujian
            </Button>
          </aside>
        </div>
      )}

      <nav class="exam-steps" aria-label="Pindah soal">
        <Button variant="secondary" onClick={() => controller.go(view.current - 1)} disabled={view.current === 0}>
          ‹ Sebelumnya
        </Button>
        <button
          type="button"
          class="btn btn-ghost exam-nav-toggle"
          aria-expanded={navOpen}
          aria-controls="exam-nav"
          onClick={() => setNavOpen(!navOpen)}
        >
          {view.current + 1}/{paper.questions.length} ▦
        </button>
        {last ? (
          <Button variant="danger" onClick={() => setConfirming(true)}>
            Selesai
          </Button>
        ) : (
          <Button onClick={() => controller.go(view.current + 1)}>Berikutnya ›</Button>
        )}
      </nav>

      <Dialog open={confirming} title="Selesaikan ujian?" onClose={() => setConfirming(false)}>
        <ul class="finish-summary">
          <li>
            <strong>{counts.answered}</strong> soal dijawab
          </li>
          <li>
            <strong>{counts.flagged}</strong> soal ditandai ragu-ragu
          </li>
          <li>
            <strong>{counts.empty}</strong> soal belum dijawab
          </li>
        </ul>
        <p class="muted">Setelah selesai, jawaban tidak bisa diubah lagi.</p>
        <div class="btn-row">
          <Button variant="secondary" onClick={() => setConfirming(false)}>
            Kembali
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              setConfirming(false);
              void controller.finish('student');
            }}
          >
            Ya, selesai
          </Button>
        </div>
      </Dialog>

      {view.locked && <LockScreen remaining={remaining} />}
    </div>
  );
}

function toggleOption(controller: ExamController, q: PaperQuestion, optionId: number): void {
  const current = controller.valueOf(q.id);
  const chosen = new Set(Array.isArray(current) ? current : []);
  if (chosen.has(optionId)) chosen.delete(optionId);
  else chosen.add(optionId);
  void controller.choose(q.id, [...chosen]);
}

function QuestionCard({ controller, question: q, view }: { controller: ExamController; question: PaperQuestion; view: ExamView }) {
  const value = controller.valueOf(q.id);
  const row = view.rows.get(q.id);
  const flagged = row?.flagged ?? false;
  const images = q.images ?? [];
  const multi = q.type === 'multiple_choice';
  const chosen = (id: number) => (Array.isArray(value) ? value.includes(id) : value === id);

  return (
    <article class="qv exam-card" aria-label={`Soal nomor ${q.number}`} key={q.id}>
      <header class="qv-head">
        <span class="qv-number">{q.number}</span>
        <span class="qv-hint">{TYPE_HINTS[q.type]}</span>
      </header>
      {q.image && (
        <Markup
          class="qv-attached"
          text={`![gambar soal](gambar:${q.image.hash})`}
          format="rich"
          images={[q.image]}
          imageSource={controller.images.source}
        />
      )}
      <Markup class="qv-body" text={q.body} format={q.format} images={images} imageSource={controller.images.source} />
      {q.options.length > 0 && (
        <fieldset class="ex-options">
          <legend class="visually-hidden">Pilihan jawaban soal {q.number}</legend>
          {q.options.map((o, k) => (
            <label key={o.id} class={'ex-option' + (chosen(o.id) ? ' is-chosen' : '')}>
              <input
                type={multi ? 'checkbox' : 'radio'}
                name={'soal-' + q.id}
                checked={chosen(o.id)}
                onChange={() => (multi ? toggleOption(controller, q, o.id) : void controller.choose(q.id, o.id))}
              />
              <span class={multi ? 'ex-box' : 'ex-letter'} aria-hidden="true">
                {letterOf(k)}
              </span>
              <span class="visually-hidden">{letterOf(k)}.</span>
              <Markup inline text={o.body} format={q.format} images={images} imageSource={controller.images.source} />
            </label>
          ))}
        </fieldset>
      )}
      {(q.type === 'short_answer' || q.type === 'essay') && (
        <TextAnswer controller={controller} question={q} value={typeof value === 'string' ? value : ''} />
      )}
      <div class="ex-actions">
        <button
          type="button"
          class={'btn ex-flag' + (flagged ? ' is-on' : '')}
          aria-pressed={flagged}
          onClick={() => void controller.toggleFlag(q.id)}
        >
          {flagged ? '★ Ragu-ragu' : '☆ Tandai ragu-ragu'}
        </button>
        {isAnswered({ value }) && q.options.length > 0 && (
          <button type="button" class="btn btn-ghost" onClick={() => void controller.choose(q.id, null)}>
            Hapus jawaban
          </button>
        )}
      </div>
    </article>
  );
}

function TextAnswer({ controller, question: q, value }: { controller: ExamController; question: PaperQuestion; value: string }) {
  const [left, setLeft] = useState(() => fitText(value).left);
  const onInput = (e: Event) => {
    const el = e.currentTarget as HTMLInputElement | HTMLTextAreaElement;
    const fit = fitText(el.value);
    if (fit.text !== el.value) el.value = fit.text;
    setLeft(fit.left);
    controller.typing(q.id, fit.text);
  };
  const hintId = `sisa-${q.id}`;
  const near = left < SHOW_LEFT_BELOW;
  const common = {
    value,
    onInput,
    'aria-describedby': near ? hintId : undefined,
    autoComplete: 'off',
    spellcheck: false,
  };
  return (
    <div class="ex-text">
      {q.type === 'essay' ? (
        <textarea {...common} class="qv-essay" aria-label={`Jawaban soal ${q.number}`} placeholder="Tulis jawabanmu di sini" />
      ) : (
        <input {...common} type="text" class="qv-short" aria-label={`Jawaban soal ${q.number}`} placeholder="Jawaban" />
      )}
      {near && (
        <p class={'hint' + (left === 0 ? ' is-full' : '')} id={hintId} aria-live="polite">
          {left === 0 ? 'Jawaban sudah mencapai batas panjang.' : `Sisa ${left.toLocaleString('id-ID')} karakter`}
        </p>
      )}
    </div>
  );
}

function Navigator({ view, onPick }: { view: ExamView; onPick: (index: number) => void }) {
  const questions = view.paper!.questions;
  return (
    <nav aria-label="Daftar soal">
      <ol class="nav-grid">
        {questions.map((q, k) => {
          const row = view.rows.get(q.id);
          const state = row?.flagged ? 'flagged' : isAnswered(row) ? 'answered' : 'empty';
          const label = `Soal ${q.number}, ${state === 'flagged' ? 'ragu-ragu' : state === 'answered' ? 'sudah dijawab' : 'belum dijawab'}`;
          return (
            <li key={q.id}>
              <button
                type="button"
                class={`nav-box is-${state}`}
                aria-label={label}
                aria-current={k === view.current ? 'step' : undefined}
                onClick={() => onPick(k)}
              >
                {q.number}
              </button>
            </li>
          );
        })}
      </ol>
      <p class="nav-legend" aria-hidden="true">
        <span class="nav-box is-answered">✓</span> dijawab <span class="nav-box is-flagged">?</span> ragu-ragu{' '}
        <span class="nav-box is-empty"> </span> kosong
      </p>
    </nav>
  );
}

function LockScreen({ remaining }: { remaining: number }) {
  return (
    <div class="lock-screen" role="alertdialog" aria-modal="true" aria-labelledby="lock-title" aria-describedby="lock-text">
      <div class="lock-card">
        <svg class="lock-icon" viewBox="0 0 24 24" width="56" height="56" aria-hidden="true">
          <rect x="4" y="10" width="16" height="11" rx="2" fill="currentColor" />
          <path d="M8 10V7a4 4 0 0 1 8 0v3" fill="none" stroke="currentColor" stroke-width="2.2" />
        </svg>
        <h1 id="lock-title">Layar terkunci</h1>
        <p id="lock-text">
          Kamu meninggalkan halaman ujian terlalu lama. Panggil pengawas untuk membuka kunci layar ini.
        </p>
        <p class="lock-safe">Jawabanmu aman tersimpan. Waktu ujian tetap berjalan: sisa {formatRemaining(remaining)}.</p>
      </div>
    </div>
  );
}

const FINISH_HEADINGS: Record<NonNullable<ExamView['finishReason']>, string> = {
  student: 'Mengumpulkan jawaban',
  time: 'Waktu habis',
  closed: 'Ujian sudah ditutup',
  proctor: ENDED_BY_PROCTOR,
};

function Finishing({ view, title }: { view: ExamView; title: string }) {
  const online = useOnline();
  // Without a way to the server nothing is being sent: say where the answers are meanwhile.
  const cut = !online || view.unreachable;
  let doing: string;
  if (view.pending > 0) {
    doing = cut
      ? `${view.pending} jawaban tersimpan di perangkat ini dan akan dikirim saat jaringan kembali.`
      : `Mengirim ${view.pending} jawaban yang belum terkirim…`;
  } else {
    doing = cut ? 'Semua jawaban sudah terkirim. Kode resi diminta saat jaringan kembali.' : 'Meminta kode resi dari server…';
  }
  return (
    <main class="student-page">
      <section class="card exam-message" aria-busy="true">
        <p class="eyebrow">{title}</p>
        <h1>{FINISH_HEADINGS[view.finishReason ?? 'student']}</h1>
        <p data-testid="finishing-state">{doing}</p>
        {view.finishNote && <Alert kind="warning">{view.finishNote}</Alert>}
        <p class="muted">Jangan tutup halaman ini. Jika jaringan putus, halaman terus mencoba setiap 5 detik.</p>
      </section>
    </main>
  );
}

function ReceiptView({ receipt, student, title, onDone }: { receipt: KeptReceipt; student: Student; title: string; onDone: () => void }) {
  const at = new Date(receipt.finished_at);
  const when = at.toLocaleString('id-ID', { dateStyle: 'medium', timeStyle: 'short' });
  return (
    <main class="student-page">
      <section class="card receipt-card" aria-labelledby="receipt-title">
        <p class="eyebrow">{title}</p>
        <h1 id="receipt-title">✓ Ujian selesai</h1>
        {receipt.byProctor && (
          <Alert kind="warning">
            <span data-testid="ended-by-proctor">{ENDED_BY_PROCTOR}.</span>
          </Alert>
        )}
        {/* Who the code belongs to, for the proctor checking it at the door. */}
        <div class="receipt-owner" data-testid="receipt-owner">
          <strong>{student.name}</strong>
          <span>{student.participant_no}</span>
        </div>
        <p>Kode resi</p>
        <p class="receipt-code" data-testid="receipt-code">
          {receipt.code}
        </p>
        <dl class="identity">
          <dt>Terjawab</dt>
          <dd data-testid="receipt-answered">
            {receipt.answered} dari {receipt.total} soal
          </dd>
          <dt>Selesai</dt>
          <dd>{when}</dd>
        </dl>
        <Alert kind="info">Catat atau tunjukkan kode resi ini ke pengawas bila diminta.</Alert>
        <Button variant="secondary" class="btn-block" onClick={onDone}>
          Kembali ke beranda
        </Button>
      </section>
    </main>
  );
}

