import { useEffect, useState } from 'preact/hooks';
import { Markup } from '../../../shared/markup/Markup';
import { PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link } from '../../router';
import { LoadError } from '../parts';
import { adminImageSource, StatusTag } from './parts';
import { formatScore, LEDGER_PATH, TEACHER_EXAMS_PATH, type AttemptDetail, type DetailItem } from './types';
import './results.css';

const TYPE_LABELS: Record<string, string> = {
  single_choice: 'Pilihan ganda',
  multiple_choice: 'Pilihan ganda kompleks',
  true_false: 'Benar/Salah',
  short_answer: 'Isian singkat',
  essay: 'Esai',
};

const CHOICE = new Set(['single_choice', 'multiple_choice', 'true_false']);

// Choice answers and keys are made of the option texts, which may hold formulas and pictures;
// typed answers are the student's own words and are shown exactly as written.
function AnswerValue({ item, text }: { item: DetailItem; text: string }) {
  if (text === '—') return <span class="muted">—</span>;
  if (CHOICE.has(item.type)) return <Markup inline text={text} format={item.format} imageSource={adminImageSource} />;
  return <span class="typed-answer">{text}</span>;
}

function pointsText(item: DetailItem): string {
  if (item.earned === null) return `belum dinilai / ${formatScore(item.points)}`;
  return `${formatScore(item.earned)} / ${formatScore(item.points)}`;
}

function ItemCard({ item }: { item: DetailItem }) {
  const state = item.correct === true ? ' is-right' : item.correct === false ? ' is-wrong' : '';
  return (
    <li class={`detail-item${state}`} aria-label={`Soal nomor ${item.number}`} data-bank={item.bank_number}>
      <div class="detail-head">
        <span class="detail-number">Soal {item.number}</span>
        <span class="hint">
          {TYPE_LABELS[item.type] ?? item.type} · no. {item.bank_number} di ujian
        </span>
        <span class="detail-points">
          {item.correct === true && (
            <span class="mark mark-ok" aria-label="benar">
              ✓{' '}
            </span>
          )}
          {item.correct === false && (
            <span class="mark mark-wrong" aria-label="salah">
              ✗{' '}
            </span>
          )}
          {pointsText(item)}
        </span>
      </div>
      {item.image && (
        <Markup
          class="detail-attached"
          text={`![gambar soal](gambar:${item.image.hash})`}
          format="rich"
          images={[item.image]}
          imageSource={adminImageSource}
        />
      )}
      <Markup class="detail-body" text={item.body} format={item.format} imageSource={adminImageSource} />
      <dl class="detail-facts">
        <dt>Jawaban</dt>
        <dd data-field="answer">
          <AnswerValue item={item} text={item.answer} />
        </dd>
        <dt>Kunci</dt>
        <dd data-field="key">
          {item.type === 'essay' ? <span class="muted">{item.key}</span> : <AnswerValue item={item} text={item.key || '—'} />}
        </dd>
        {item.note && (
          <>
            <dt>Catatan guru</dt>
            <dd class="typed-answer">{item.note}</dd>
          </>
        )}
      </dl>
    </li>
  );
}

// One student's attempt, question by question in the order the student saw them.
export function AttemptDetailPage({ id, teacher = false }: { id: number; teacher?: boolean }) {
  const [detail, setDetail] = useState<AttemptDetail | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setDetail(await panelApi<AttemptDetail>(teacher ? `/api/panel/guru/attempts/${id}` : `/api/panel/admin/ledger/attempts/${id}`));
    });
  useEffect(() => {
    reload();
  }, [id]);

  // Opened from an exam's results or from the ledger: back is wherever the user came from.
  const back =
    history.length > 1 ? (
      <a
        class="back-link"
        href={teacher ? TEACHER_EXAMS_PATH : LEDGER_PATH}
        onClick={(e) => {
          e.preventDefault();
          history.back();
        }}
      >
        ← Kembali
      </a>
    ) : (
      <Link class="back-link" href={teacher ? TEACHER_EXAMS_PATH : LEDGER_PATH}>
        {teacher ? '← Hasil ujian' : '← Leger nilai'}
      </Link>
    );

  if (!detail) {
    return (
      <section aria-labelledby="page-title">
        {back}
        <h1 id="page-title">Rincian pengerjaan</h1>
        {load.error ? <LoadError message={load.error} busy={load.busy} onRetry={reload} /> : <PageLoading />}
      </section>
    );
  }

  const s = detail.summary;
  return (
    <section aria-labelledby="page-title" class="results-page">
      {back}
      <div class="page-head">
        <h1 id="page-title">{detail.name}</h1>
      </div>
      <p class="detail-who">
        {detail.participant_no} · Kelas {detail.class_name} · {detail.exam_title}
      </p>
      <dl class="results-summary summary-4" aria-label="Ringkasan">
        <div>
          <dt>Nilai</dt>
          <dd>{s.status === 'selesai' ? formatScore(s.score) : '—'}</dd>
        </div>
        <div>
          <dt>Skor</dt>
          <dd>
            {formatScore(s.earned)} <small>dari {formatScore(s.max_points)}</small>
          </dd>
        </div>
        <div>
          <dt>Benar</dt>
          <dd>{s.correct_count}</dd>
        </div>
        <div>
          <dt>Status</dt>
          <dd>
            <StatusTag cell={s} />
          </dd>
        </div>
      </dl>
      <ol class="detail-items" aria-label="Soal dan jawaban">
        {detail.items.map((item) => (
          <ItemCard key={item.bank_number} item={item} />
        ))}
      </ol>
    </section>
  );
}
