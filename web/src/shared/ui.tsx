import type { ButtonHTMLAttributes, ComponentChildren, PartialInputHTMLAttributes } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { messageOf } from './api';

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? 'status' : undefined} aria-label={label} />;
}

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> & {
  busy?: boolean;
  variant?: 'primary' | 'secondary' | 'danger' | 'ghost';
  type?: 'button' | 'submit';
  disabled?: boolean;
};

// A button that shows a spinner and refuses clicks while its request runs.
export function Button({ busy, variant = 'primary', type = 'button', disabled, children, class: cls, ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      class={`btn btn-${variant}${cls ? ' ' + cls : ''}`}
      disabled={disabled || busy}
      aria-busy={busy ? 'true' : undefined}
    >
      {busy && <Spinner />}
      <span>{children}</span>
    </button>
  );
}

export function Alert({ kind, children }: { kind: 'error' | 'info' | 'success' | 'warning'; children: ComponentChildren }) {
  return (
    <div class={`alert alert-${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

type FieldProps = {
  id: string;
  label: string;
  hint?: ComponentChildren;
  children: ComponentChildren;
};

export function Field({ id, label, hint, children }: FieldProps) {
  return (
    <div class="field">
      <label for={id}>{label}</label>
      {children}
      {hint && (
        <p class="hint" id={id + '-hint'}>
          {hint}
        </p>
      )}
    </div>
  );
}

type TextFieldProps = Omit<PartialInputHTMLAttributes<HTMLInputElement>, 'onInput' | 'value' | 'type' | 'role' | 'list'> & {
  id: string;
  label: string;
  value: string;
  onValue: (value: string) => void;
  hint?: ComponentChildren;
  autoComplete?: string;
  // The id of a <datalist> of suggestions.
  list?: string;
};

export function TextField({ id, label, value, onValue, hint, autoComplete, list, ...rest }: TextFieldProps) {
  return (
    <Field id={id} label={label} hint={hint}>
      <input
        {...rest}
        id={id}
        name={id}
        type="text"
        value={value}
        autocomplete={autoComplete}
        list={list}
        aria-describedby={hint ? id + '-hint' : undefined}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
      />
    </Field>
  );
}

// A password input with a show/hide switch: students and staff type these from paper.
export function PasswordField(props: TextFieldProps) {
  const [shown, setShown] = useState(false);
  const { id, label, value, onValue, hint, autoComplete, ...rest } = props;
  return (
    <Field id={id} label={label} hint={hint}>
      <div class="password-input">
        <input
          {...rest}
          id={id}
          name={id}
          // The attribute types keep text and password inputs apart; this one is both in turn.
          type={(shown ? 'text' : 'password') as 'text'}
          value={value}
          autocomplete={autoComplete}
          autocapitalize="off"
          spellcheck={false}
          aria-describedby={hint ? id + '-hint' : undefined}
          onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
        />
        <button
          type="button"
          class="btn btn-ghost reveal"
          aria-pressed={shown}
          aria-controls={id}
          onClick={() => setShown(!shown)}
        >
          {shown ? 'Sembunyikan' : 'Lihat'}
        </button>
      </div>
    </Field>
  );
}

// Runs one request at a time for a form or a button: busy while it runs, the error's message after.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const run = useCallback(async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      return await work();
    } catch (err) {
      if (mounted.current) setError(messageOf(err));
      return undefined;
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
    }
  }, []);

  return { busy, error, setError, run };
}

type DialogProps = {
  open: boolean;
  title: string;
  onClose: () => void;
  children: ComponentChildren;
};

// A modal built on <dialog>: focus stays inside, Escape closes it.
export function Dialog({ open, title, onClose, children }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby="dialog-title"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      {open && (
        <div class="dialog-body">
          <h2 id="dialog-title">{title}</h2>
          {children}
        </div>
      )}
    </dialog>
  );
}

export function PageLoading({ label = 'Memuat…' }: { label?: string }) {
  return (
    <div class="page-loading">
      <Spinner label={label} />
      <span>{label}</span>
    </div>
  );
}
