import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { Alert, Button, Field, useAction } from '../../shared/ui';

// Small pieces shared by the panel's pages.

export function ConfirmBox({
  children,
  confirmLabel,
  danger,
  onConfirm,
  onCancel,
}: {
  children: ComponentChildren;
  confirmLabel: string;
  danger?: boolean;
  onConfirm: () => Promise<void>;
  onCancel: () => void;
}) {
  const { busy, error, run } = useAction();
  return (
    <div>
      {children}
      {error && <Alert kind="error">{error}</Alert>}
      <div class="dialog-actions">
        <Button variant="secondary" onClick={onCancel} disabled={busy} autoFocus>
          Batal
        </Button>
        <Button variant={danger ? 'danger' : 'primary'} onClick={() => run(onConfirm)} busy={busy}>
          {confirmLabel}
        </Button>
      </div>
    </div>
  );
}

// The end of a dialog's form: the error of its last attempt, then Batal and the submit button.
export function FormEnd({
  error,
  busy,
  onCancel,
  submitLabel,
}: {
  error: string | null;
  busy: boolean;
  onCancel: () => void;
  submitLabel: ComponentChildren;
}) {
  return (
    <>
      {error && <Alert kind="error">{error}</Alert>}
      <div class="dialog-actions">
        <Button variant="secondary" onClick={onCancel} disabled={busy}>
          Batal
        </Button>
        <Button type="submit" busy={busy}>
          {submitLabel}
        </Button>
      </div>
    </>
  );
}

// A page whose data did not load: the message and a way to ask again.
export function LoadError({ message, busy, onRetry }: { message: string; busy?: boolean; onRetry: () => void }) {
  return (
    <div class="load-error">
      <Alert kind="error">{message}</Alert>
      <Button variant="secondary" onClick={onRetry} busy={busy}>
        Coba lagi
      </Button>
    </div>
  );
}

// A student's password right after it was set: shown large so it can be copied onto a card.
export function StudentPassword({ who, password, onClose }: { who: string; password: string; onClose: () => void }) {
  return (
    <div>
      <p>Password untuk {who}:</p>
      <output id="new-student-password" class="secret" aria-live="polite">
        {password}
      </output>
      <p class="hint">Password ini juga tercetak di kartu login kelasnya.</p>
      <div class="dialog-actions">
        <Button onClick={onClose} autoFocus>
          Selesai
        </Button>
      </div>
    </div>
  );
}

export function SelectField({
  id,
  label,
  value,
  onValue,
  options,
  hint,
}: {
  id: string;
  label: string;
  value: string;
  onValue: (value: string) => void;
  options: { value: string; label: string }[];
  hint?: ComponentChildren;
}) {
  return (
    <Field id={id} label={label} hint={hint}>
      <select id={id} name={id} value={value} onChange={(e) => onValue((e.currentTarget as HTMLSelectElement).value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

// Class and room names are free text, so "x ipa 1" would become a third class beside "X IPA 1".
// The existing name that `typed` matches when case and spaces are ignored, unless `typed` is
// already exactly one of them (after the server's own trimming).
export function nearName(typed: string, existing: string[]): string | null {
  const clean = typed.trim().replace(/\s+/g, ' ');
  if (clean === '' || existing.includes(clean)) return null;
  const loose = (s: string) => s.replace(/\s+/g, '').toLocaleLowerCase('id-ID');
  return existing.find((name) => loose(name) === loose(clean)) ?? null;
}

// A form's check before saving a class or room name: `ask(typed)` is true when the name may be
// saved now, otherwise `question` holds what to ask until the user picks one of the two names.
export function useNearName(existing: string[]) {
  const [question, setQuestion] = useState<{ typed: string; existing: string } | null>(null);
  const ask = (typed: string) => {
    const near = nearName(typed, existing);
    setQuestion(near ? { typed: typed.trim().replace(/\s+/g, ' '), existing: near } : null);
    return near === null;
  };
  return { question, ask, clear: () => setQuestion(null) };
}

export function NearNameQuestion({
  what,
  question,
  useLabel,
  onUse,
  onKeep,
}: {
  what: 'kelas' | 'ruang';
  question: { typed: string; existing: string };
  // The first choice: by default taking the existing name instead of the typed one.
  useLabel?: string;
  onUse: (name: string) => void;
  onKeep: () => void;
}) {
  return (
    <Alert kind="warning">
      <p>
        Sudah ada {what} <strong>{question.existing}</strong>, hanya beda huruf besar/kecil atau spasi. Maksudnya {what} itu?
      </p>
      <div class="btn-row">
        <Button onClick={() => onUse(question.existing)}>{useLabel ?? `Pakai ${question.existing}`}</Button>
        <Button variant="secondary" onClick={onKeep}>
          Tetap simpan “{question.typed}”
        </Button>
      </div>
    </Alert>
  );
}

// The existing names offered while typing, for a field with list={id}.
export function NameSuggestions({ id, names }: { id: string; names: string[] }) {
  return (
    <datalist id={id}>
      {names.map((n) => (
        <option key={n} value={n} />
      ))}
    </datalist>
  );
}
