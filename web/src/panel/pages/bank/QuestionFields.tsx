import { LETTERS } from '../../../shared/question/QuestionView';
import { Button } from '../../../shared/ui';
import { MAX_ANSWERS, MAX_OPTIONS } from './questionDraft';
import type { EditOption, QuestionType } from './types';

// The question editor's parts: the markup toolbar, the option list and the accepted short
// answers.

// Where the toolbar writes: the question text or one option's text.
export type Target = 'body' | number;

export function Toolbar({
  rich,
  busy,
  onWrap,
  onLines,
  onTable,
  onFormula,
  onImage,
}: {
  rich: boolean;
  busy: boolean;
  onWrap: (mark: string, placeholder: string) => void;
  onLines: (prefix: (n: number) => string) => void;
  onTable: () => void;
  onFormula: () => void;
  onImage: () => void;
}) {
  // mousedown keeps the focus (and the selection) in the text field.
  const keep = (e: MouseEvent) => e.preventDefault();
  const tool = (label: string, title: string, action: () => void, disabled = false) => (
    <button type="button" class="tool" title={title} aria-label={title} onMouseDown={keep} onClick={action} disabled={disabled}>
      {label}
    </button>
  );
  return (
    <div class="toolbar-md" role="toolbar" aria-label="Format teks">
      {rich && (
        <>
          {tool('B', 'Tebal', () => onWrap('**', 'teks tebal'))}
          {tool('I', 'Miring', () => onWrap('*', 'teks miring'))}
          {tool('U', 'Garis bawah', () => onWrap('__', 'teks'))}
          {tool('x²', 'Pangkat atas', () => onWrap('^', '2'))}
          {tool('x₂', 'Indeks bawah', () => onWrap('~', '2'))}
          {tool('•', 'Daftar berbutir', () => onLines(() => '- '))}
          {tool('1.', 'Daftar bernomor', () => onLines((n) => `${n + 1}. `))}
          {tool('▦', 'Tabel', onTable)}
        </>
      )}
      {tool('∑', 'Rumus', onFormula)}
      {tool('+ Gambar', 'Sisipkan gambar', onImage, busy)}
    </div>
  );
}

export function OptionsEditor({
  type,
  options,
  frozen,
  onFocus,
  onImage,
  onChange,
  onMove,
  onRemove,
  onAdd,
}: {
  type: QuestionType;
  options: EditOption[];
  frozen: boolean;
  onFocus: (which: Target) => (e: FocusEvent) => void;
  onImage: (which: Target) => (e: ClipboardEvent | DragEvent) => void;
  onChange: (k: number, patch: Partial<EditOption>) => void;
  onMove: (k: number, by: number) => void;
  onRemove: (k: number) => void;
  onAdd: () => void;
}) {
  const fixed = type === 'true_false';
  const many = type === 'multiple_choice';
  return (
    <fieldset class="options-editor">
      <legend>{many ? 'Pilihan jawaban (centang semua yang benar)' : 'Pilihan jawaban (pilih satu kunci)'}</legend>
      {options.map((o, k) => (
        <div class={`option-row${o.correct ? ' option-correct' : ''}`} key={k}>
          <span class="option-letter" aria-hidden="true">
            {LETTERS[k]}
          </span>
          <label class="option-key">
            <input
              type={many ? 'checkbox' : 'radio'}
              name="q-key"
              checked={o.correct}
              onChange={(e) => onChange(k, { correct: (e.currentTarget as HTMLInputElement).checked })}
            />
            <span>Kunci {LETTERS[k]}</span>
          </label>
          {fixed ? (
            <span class="option-fixed">{o.body}</span>
          ) : (
            <textarea
              dir="auto"
              rows={2}
              aria-label={`Pilihan ${LETTERS[k]}`}
              value={o.body}
              onFocus={onFocus(k)}
              onPaste={onImage(k)}
              onDrop={onImage(k)}
              onInput={(e) => onChange(k, { body: (e.currentTarget as HTMLTextAreaElement).value })}
            />
          )}
          {!fixed && (
            <div class="option-tools">
              <button type="button" class="tool" aria-label={`Naikkan pilihan ${LETTERS[k]}`} disabled={k === 0} onClick={() => onMove(k, -1)}>
                ↑
              </button>
              <button
                type="button"
                class="tool"
                aria-label={`Turunkan pilihan ${LETTERS[k]}`}
                disabled={k === options.length - 1}
                onClick={() => onMove(k, 1)}
              >
                ↓
              </button>
              <button
                type="button"
                class="tool"
                aria-label={`Hapus pilihan ${LETTERS[k]}`}
                disabled={frozen || options.length <= 2}
                onClick={() => onRemove(k)}
              >
                ✕
              </button>
            </div>
          )}
        </div>
      ))}
      {!fixed && !frozen && options.length < MAX_OPTIONS && (
        <Button variant="secondary" onClick={onAdd}>
          + Tambah pilihan
        </Button>
      )}
    </fieldset>
  );
}

export function AnswersEditor({
  answers,
  ignoreCase,
  ignoreSpaces,
  onAnswers,
  onFlags,
}: {
  answers: string[];
  ignoreCase: boolean;
  ignoreSpaces: boolean;
  onAnswers: (answers: string[]) => void;
  onFlags: (ignoreCase: boolean, ignoreSpaces: boolean) => void;
}) {
  return (
    <fieldset class="options-editor">
      <legend>Jawaban yang diterima</legend>
      {answers.map((a, k) => (
        <div class="option-row answer-row" key={k}>
          <input
            type="text"
            aria-label={`Jawaban benar ${k + 1}`}
            value={a}
            maxLength={200}
            onInput={(e) => onAnswers(answers.map((x, i) => (i === k ? (e.currentTarget as HTMLInputElement).value : x)))}
          />
          <button
            type="button"
            class="tool"
            aria-label={`Hapus jawaban ${k + 1}`}
            disabled={answers.length <= 1}
            onClick={() => onAnswers(answers.filter((_, i) => i !== k))}
          >
            ✕
          </button>
        </div>
      ))}
      {answers.length < MAX_ANSWERS && (
        <Button variant="secondary" onClick={() => onAnswers([...answers, ''])}>
          + Tambah jawaban
        </Button>
      )}
      <label class="check">
        <input type="checkbox" checked={ignoreCase} onChange={(e) => onFlags((e.currentTarget as HTMLInputElement).checked, ignoreSpaces)} />
        Abaikan huruf besar/kecil
      </label>
      <label class="check">
        <input type="checkbox" checked={ignoreSpaces} onChange={(e) => onFlags(ignoreCase, (e.currentTarget as HTMLInputElement).checked)} />
        Abaikan spasi berlebih
      </label>
    </fieldset>
  );
}

export function KeySummary({ options }: { options: EditOption[] }) {
  const keys = options.map((o, k) => (o.correct ? LETTERS[k] : '')).filter(Boolean);
  return <p class="hint">Kunci: {keys.length ? keys.join(', ') : 'belum dipilih'}</p>;
}
