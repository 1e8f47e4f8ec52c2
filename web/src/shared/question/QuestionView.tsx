import './question.css';
import { Markup, type ImageSource } from '../markup/Markup';
import type { ImageSize } from '../markup/render';
import type { TextFormat } from '../markup/parse';

// One question as a student sees it on the paper: its number, text, attached picture, and the
// way to answer it. The preview pages show it without answering (the inputs are inert); the exam
// page passes its own answer controls later through `children`.

export type ViewType = 'single_choice' | 'multiple_choice' | 'true_false' | 'short_answer' | 'essay';

export interface ViewQuestion {
  type: ViewType;
  body: string;
  format: TextFormat;
  // Option texts in the order the student sees them.
  options: string[];
  image: ImageSize | null;
  images: ImageSize[];
}

export const LETTERS = 'ABCDEFGHIJ';

const TYPE_HINTS: Record<ViewType, string> = {
  single_choice: 'Pilih satu jawaban.',
  multiple_choice: 'Pilih semua jawaban yang benar.',
  true_false: 'Pilih Benar atau Salah.',
  short_answer: 'Tulis jawaban singkat.',
  essay: 'Tulis jawabanmu.',
};

export function QuestionView({
  question,
  number,
  imageSource,
}: {
  question: ViewQuestion;
  number?: number;
  imageSource?: ImageSource;
}) {
  const q = question;
  const choice = q.type === 'single_choice' || q.type === 'multiple_choice' || q.type === 'true_false';
  return (
    <article class="qv" aria-label={number ? `Soal nomor ${number}` : 'Soal'}>
      <header class="qv-head">
        {number !== undefined && <span class="qv-number">{number}</span>}
        <span class="qv-hint">{TYPE_HINTS[q.type]}</span>
      </header>
      {q.image && <AttachedImage image={q.image} imageSource={imageSource} />}
      <Markup class="qv-body" text={q.body} format={q.format} images={q.images} imageSource={imageSource} />
      {choice && (
        <ol class="qv-options">
          {q.options.map((body, k) => (
            <li key={k} class="qv-option">
              <span class={q.type === 'multiple_choice' ? 'qv-box' : 'qv-letter'} aria-hidden="true">
                {q.type === 'multiple_choice' ? '' : LETTERS[k]}
              </span>
              <span class="visually-hidden">{LETTERS[k]}.</span>
              <Markup inline text={body} format={q.format} images={q.images} imageSource={imageSource} />
            </li>
          ))}
        </ol>
      )}
      {q.type === 'short_answer' && <input class="qv-short" type="text" placeholder="Jawaban" aria-label="Jawaban" readOnly />}
      {q.type === 'essay' && <textarea class="qv-essay" placeholder="Tulis jawabanmu di sini" aria-label="Jawaban esai" readOnly />}
    </article>
  );
}

function AttachedImage({ image, imageSource }: { image: ImageSize; imageSource?: ImageSource }) {
  // The same path as an inline picture, so both load the same way.
  return (
    <Markup
      class="qv-attached"
      text={`![gambar soal](gambar:${image.hash})`}
      format="rich"
      images={[image]}
      imageSource={imageSource}
    />
  );
}
