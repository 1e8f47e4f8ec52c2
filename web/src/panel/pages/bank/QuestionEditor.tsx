import './editor.css';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { messageOf } from '../../../shared/api';
import { PREVIEW_DRAFT_KEY, type PreviewDraft } from '../../../shared/question/draft';
import { QuestionView, type ViewQuestion } from '../../../shared/question/QuestionView';
import { useStore, writeLocal } from '../../../shared/store';
import { Alert, Button, Dialog, Field, PageLoading, TextField, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { panelImageSource } from '../../media';
import { Link, navigate, useLeaveGuard } from '../../router';
import { staffStore } from '../../session';
import { shrinkImage, uploadImage } from '../../upload';
import { ConfirmBox } from '../parts';
import { AnswersEditor, KeySummary, OptionsEditor, Toolbar, type Target } from './QuestionFields';
import { dropDeviceDraft, keepDeviceDraft, readDeviceDraft, type DeviceDraft } from './deviceDraft';
import { placeQuery } from './folders';
import { CHOICE, draftOf, inputOf, newDraft, withType, type Draft } from './questionDraft';
import {
  BANK_PATH,
  QUESTION_TYPES,
  TYPE_LABELS,
  editorHref,
  type BankList,
  type BulkResult,
  type EditOption,
  type EditQuestion,
  type ImageRef,
  type QuestionType,
  type TextFormat,
} from './types';

// The question editor: every field of a question, a toolbar for the markup, image upload, and a
// live preview drawn by the same renderer as the student's paper.

// Remembered across the remount that follows saving a new question (the page is keyed by its
// address), so the confirmation survives the move to ?id=N.
let savedNotice: string | null = null;

type Loaded = { state: 'loading' } | { state: 'error'; message: string } | { state: 'ready'; question: EditQuestion | null };

export function QuestionEditorPage({ id, query }: { id: number | null; query: URLSearchParams }) {
  const [loaded, setLoaded] = useState<Loaded>(id ? { state: 'loading' } : { state: 'ready', question: null });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (!id) return;
    let live = true;
    setLoaded({ state: 'loading' });
    panelApi<EditQuestion>(`/api/panel/guru/questions/${id}`)
      .then((question) => live && setLoaded({ state: 'ready', question }))
      .catch((err) => live && setLoaded({ state: 'error', message: messageOf(err) }));
    return () => {
      live = false;
    };
  }, [id, attempt]);

  if (loaded.state === 'loading') return <PageLoading />;
  if (loaded.state === 'error') {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">Ubah soal</h1>
        <Alert kind="error">{loaded.message}</Alert>
        <div class="btn-row">
          <Button onClick={() => setAttempt((n) => n + 1)}>Coba lagi</Button>
          <Link href={BANK_PATH}>Kembali ke bank soal</Link>
        </div>
      </section>
    );
  }
  return <Editor stored={loaded.question} query={query} />;
}

function Editor({ stored, query }: { stored: EditQuestion | null; query: URLSearchParams }) {
  const [draft, setDraft] = useState<Draft>(() => (stored ? draftOf(stored) : newDraft(query)));
  const [sizes, setSizes] = useState<ImageRef[]>(() => stored?.images ?? []);
  const [savedJSON, setSavedJSON] = useState(() => JSON.stringify(inputOf(draft)));
  const staff = useStore(staffStore)?.username ?? '';
  const qid = stored?.id ?? null;
  // Unsaved work of an earlier visit, kept on this device, waits for the teacher's choice.
  const [offer, setOffer] = useState<DeviceDraft | null>(() => {
    const kept = stored && !stored.can_edit ? null : readDeviceDraft(qid, staff);
    return kept && JSON.stringify(inputOf(kept.draft)) !== savedJSON ? kept : null;
  });
  const keptOnDevice = useRef(false);
  const [notice, setNotice] = useState<string | null>(() => {
    const n = savedNotice;
    savedNotice = null;
    return n;
  });
  const [formatNote, setFormatNote] = useState<string | null>(null);
  const [bank, setBank] = useState<BankList | null>(null);
  const [deleting, setDeleting] = useState(false);
  const save = useAction();
  const upload = useAction();

  const readOnly = stored ? !stored.can_edit : false;
  const frozen = stored?.answered ?? false;
  const dirty = JSON.stringify(inputOf(draft)) !== savedJSON;
  const isChoice = CHOICE.includes(draft.type);

  // Subject, class and category suggestions from the bank.
  useEffect(() => {
    panelApi<BankList>('/api/panel/guru/questions')
      .then(setBank)
      .catch(() => undefined);
  }, []);
  const suggestions = useMemo(() => {
    const pick = (f: (q: BankList['questions'][number]) => string, keep = (_: BankList['questions'][number]) => true) =>
      [...new Set((bank?.questions ?? []).filter(keep).map(f).filter(Boolean))].sort((a, b) => a.localeCompare(b, 'id'));
    return {
      subjects: pick((q) => q.subject),
      classes: pick((q) => q.class_name),
      categories: pick(
        (q) => q.category,
        (q) => q.subject === draft.subject,
      ),
    };
  }, [bank, draft.subject]);

  // Leaving the page with unsaved work asks first; leaving anyway gives the work up.
  useLeaveGuard(dirty && !readOnly, 'Soal ini belum disimpan. Tinggalkan halaman dan buang perubahannya?', () =>
    dropDeviceDraft(qid),
  );

  // Written on every change, not on a timer: a tab that crashes or a session that ends takes no
  // last keystrokes with it. While an earlier copy waits for the teacher's choice it is left alone.
  useEffect(() => {
    if (offer || readOnly) return;
    if (dirty) {
      keepDeviceDraft(qid, { staff, draft, images: sizes, at: Date.now() });
      keptOnDevice.current = true;
    } else if (keptOnDevice.current) {
      dropDeviceDraft(qid);
      keptOnDevice.current = false;
    }
  }, [draft, sizes, dirty, offer]);
  const restoreOffer = () => {
    if (!offer) return;
    setDraft(offer.draft);
    setSizes(offer.images ?? []);
    setOffer(null);
  };
  const discardOffer = () => {
    dropDeviceDraft(qid);
    setOffer(null);
  };

  const set = (patch: Partial<Draft>) => {
    setNotice(null);
    save.setError(null);
    setDraft((d) => ({ ...d, ...patch }));
  };

  // The toolbar keeps the last text field the teacher was in, and its selection.
  const target = useRef<{ which: Target; el: HTMLTextAreaElement } | null>(null);
  const focusField = (which: Target) => (e: FocusEvent) => {
    target.current = { which, el: e.currentTarget as HTMLTextAreaElement };
  };
  // Written through the state's latest value: an image upload finishes seconds after it began,
  // and what the teacher typed meanwhile must stay.
  const setText = (which: Target, text: string) => {
    setNotice(null);
    save.setError(null);
    setDraft((d) =>
      which === 'body' ? { ...d, body: text } : { ...d, options: d.options.map((o, k) => (k === which ? { ...o, body: text } : o)) },
    );
  };

  // Replaces the selection of the current field through edit(selected) → [before, middle, after];
  // the middle part is selected afterwards. The field's element holds what is typed right now.
  const applyEdit = (edit: (selected: string) => [string, string, string]) => {
    let t = target.current;
    if (!t || !t.el.isConnected) t = { which: 'body', el: document.getElementById('q-body') as HTMLTextAreaElement };
    if (!t.el) return;
    const el = t.el;
    const text = el.value;
    const start = el.selectionStart ?? text.length;
    const end = el.selectionEnd ?? start;
    const [before, middle, after] = edit(text.slice(start, end));
    setText(t.which, text.slice(0, start) + before + middle + after + text.slice(end));
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(start + before.length, start + before.length + middle.length);
    });
  };
  const wrap = (mark: string, placeholder: string, close = mark) =>
    applyEdit((sel) => [mark, sel || placeholder, close]);
  const prefixLines = (prefix: (n: number) => string) =>
    applyEdit((sel) => {
      const lines = (sel || 'isi').split('\n');
      return ['\n', lines.map((l, k) => prefix(k) + l).join('\n'), '\n'];
    });
  const needRich = (why: string) => {
    if (draft.format === 'rich') return;
    set({ format: 'rich' });
    setFormatNote(`Format teks diubah ke teks berformat agar ${why} tampil.`);
  };

  const pickImage = useRef<HTMLInputElement>(null);
  const onImage = (file: File | undefined) => {
    if (!file) return;
    upload.run(async () => {
      const ready = await shrinkImage(file);
      const saved = await uploadImage(ready);
      setSizes((list) => [...list.filter((i) => i.hash !== saved.hash), { hash: saved.hash, width: saved.width, height: saved.height }]);
      needRich('gambar');
      // The file's name is the caption, unless it is a pasted picture's generic "image.png".
      const name = file.name.replace(/\.[^.]+$/, '').replace(/[\[\]\n]/g, ' ').trim().slice(0, 60);
      const caption = name && name !== 'image' ? name : 'gambar';
      applyEdit(() => ['', `![${caption}](gambar:${saved.hash})`, '']);
    });
  };

  // A picture pasted (a screenshot) or dropped onto a text field goes in where the caret is.
  const takeImage = (which: Target) => (e: ClipboardEvent | DragEvent) => {
    const data = 'clipboardData' in e ? e.clipboardData : e.dataTransfer;
    const file = [...(data?.files ?? [])].find((f) => f.type.startsWith('image/'));
    if (!file || readOnly) return;
    e.preventDefault();
    target.current = { which, el: e.currentTarget as HTMLTextAreaElement };
    onImage(file);
  };

  const updateOption = (k: number, patch: Partial<EditOption>) =>
    set({
      options: draft.options.map((o, i) => {
        if (i === k) return { ...o, ...patch };
        // One key for single choice and true/false: marking one unmarks the others.
        if (patch.correct && draft.type !== 'multiple_choice') return { ...o, correct: false };
        return o;
      }),
    });
  const moveOption = (k: number, by: number) => {
    const options = [...draft.options];
    const [o] = options.splice(k, 1);
    options.splice(k + by, 0, o);
    set({ options });
  };

  const onSave = () =>
    save.run(async () => {
      const body = inputOf(draft);
      if (stored) {
        const res = await panelApi<{ id: number; regrade_queued: number }>(`/api/panel/guru/questions/${stored.id}`, {
          method: 'PUT',
          body,
        });
        setSavedJSON(JSON.stringify(body));
        dropDeviceDraft(qid);
        keptOnDevice.current = false;
        setNotice(
          res.regrade_queued > 0
            ? `Soal tersimpan. Kuncinya berubah, jadi ${res.regrade_queued} pengerjaan yang sudah selesai dinilai ulang.`
            : 'Soal tersimpan.',
        );
      } else {
        const res = await panelApi<{ id: number }>('/api/panel/guru/questions', { body });
        setSavedJSON(JSON.stringify(body));
        dropDeviceDraft(null);
        keptOnDevice.current = false;
        savedNotice = `Soal #${res.id} tersimpan.`;
        navigate(editorHref(res.id), { replace: true });
      }
    });

  // Ctrl+S (⌘S) saves, as in any editor; in a text field of a rich question Ctrl+B, Ctrl+I and
  // Ctrl+U mark the selection.
  const keys = useRef({ onSave, wrap, rich: draft.format === 'rich' });
  keys.current = { onSave, wrap, rich: draft.format === 'rich' };
  useEffect(() => {
    const marks: Record<string, [string, string]> = { b: ['**', 'teks tebal'], i: ['*', 'teks miring'], u: ['__', 'teks'] };
    const key = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || readOnly) return;
      const k = e.key.toLowerCase();
      if (k === 's') {
        e.preventDefault();
        keys.current.onSave();
      } else if (k in marks && keys.current.rich && target.current?.el === document.activeElement) {
        e.preventDefault();
        keys.current.wrap(...marks[k]);
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [readOnly]);

  const view: ViewQuestion = {
    type: draft.type,
    body: draft.body,
    format: draft.format,
    options: isChoice ? draft.options.map((o) => o.body) : [],
    image: draft.image,
    images: sizes,
  };

  // The preview page follows the draft while it is open.
  const previewOpen = useRef(false);
  useEffect(() => {
    if (!previewOpen.current) return;
    const timer = setTimeout(() => writeLocal(PREVIEW_DRAFT_KEY, { question: view, at: Date.now() } satisfies PreviewDraft), 250);
    return () => clearTimeout(timer);
  });
  const openPreview = () => {
    previewOpen.current = true;
    writeLocal(PREVIEW_DRAFT_KEY, { question: view, at: Date.now() } satisfies PreviewDraft);
    window.open('/preview.html?draf=1', 'tavi-pratinjau');
  };

  // Back to the folder the question lives in (as last saved), or to the top of the bank.
  const home = dirty && stored ? stored : draft.subject ? draft : null;
  const backHref = home
    ? `${BANK_PATH}?${placeQuery({ subject: home.subject, class_name: home.class_name, category: home.category, search: '' })}`
    : BANK_PATH;

  const title = stored ? `Ubah soal #${stored.id}` : 'Soal baru';
  return (
    <section aria-labelledby="page-title" class="editor-page">
      <div class="page-head">
        <div>
          <p class="eyebrow">
            <Link href={backHref}>← Bank soal</Link>
          </p>
          <h1 id="page-title">{title}</h1>
          {stored && (
            <p class="muted">
              Dibuat oleh {stored.created_by}
              {stored.used_in > 0 ? ` · dipakai di ${stored.used_in} ujian` : ''}
            </p>
          )}
        </div>
      </div>

      {notice && <Alert kind="success">{notice}</Alert>}
      {offer && (
        <Alert kind="warning">
          <p>
            {stored ? 'Ada perubahan soal ini' : 'Ada soal baru'} yang belum sempat disimpan di perangkat ini (
            {new Date(offer.at).toLocaleString('id-ID', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' })}
            ). Pulihkan untuk melanjutkannya.
          </p>
          <div class="btn-row">
            <Button onClick={restoreOffer}>Pulihkan</Button>
            <Button variant="secondary" onClick={discardOffer}>
              Buang
            </Button>
          </div>
        </Alert>
      )}
      {readOnly && stored && (
        <Alert kind="info">
          Soal ini milik {stored.created_by}. Hanya pembuatnya, atau guru yang juga admin, yang boleh mengubah; kamu bisa melihat dan
          memakainya di paket.
        </Alert>
      )}
      {frozen && !readOnly && (
        <Alert kind="warning">
          Soal ini sudah dijawab siswa, jadi pilihan jawaban tidak bisa ditambah atau dihapus. Teks, urutan, dan kunci
          tetap bisa diubah.
        </Alert>
      )}
      {stored && !readOnly && stored.regrade_attempts > 0 && (
        <Alert kind="info">
          Mengubah kunci akan menilai ulang {stored.regrade_attempts} pengerjaan yang sudah selesai di{' '}
          {stored.regrade_exams} ujian
          {stored.regrade_locked > 0 ? ` (${stored.regrade_locked} di antaranya di ujian yang nilainya sudah dikunci)` : ''}
          .
        </Alert>
      )}

      <div class="editor-grid">
        <form
          class="card editor-form"
          // The server's messages say what is wrong in the school's words; the browser's own
          // bubbles would speak another language and stop at the first field.
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            onSave();
          }}
        >
          <fieldset disabled={readOnly} class="plain-fieldset">
            <div class="editor-row">
              <Field id="q-type" label="Tipe soal" hint={stored ? 'Tipe soal tidak bisa diubah setelah disimpan.' : undefined}>
                <select
                  id="q-type"
                  value={draft.type}
                  disabled={!!stored}
                  onChange={(e) => set(withType(draft, (e.currentTarget as HTMLSelectElement).value as QuestionType))}
                >
                  {QUESTION_TYPES.map((t) => (
                    <option key={t} value={t}>
                      {TYPE_LABELS[t]}
                    </option>
                  ))}
                </select>
              </Field>
              <Field id="q-format" label="Format teks">
                <select
                  id="q-format"
                  value={draft.format}
                  onChange={(e) => {
                    setFormatNote(null);
                    set({ format: (e.currentTarget as HTMLSelectElement).value as TextFormat });
                  }}
                >
                  <option value="rich">Berformat (tebal, daftar, tabel, gambar)</option>
                  <option value="plain">Teks biasa</option>
                </select>
              </Field>
            </div>
            <div class="editor-row editor-row-3">
              <TextField id="q-subject" label="Mapel" value={draft.subject} onValue={(v) => set({ subject: v })} list="q-subjects" maxLength={60} />
              <TextField
                id="q-class"
                label="Kelas"
                value={draft.class_name}
                onValue={(v) => set({ class_name: v })}
                list="q-classes"
                maxLength={30}
                hint="Kosongkan untuk semua kelas."
              />
              <TextField id="q-category" label="Kategori" value={draft.category} onValue={(v) => set({ category: v })} list="q-categories" maxLength={100} />
            </div>
            <datalist id="q-subjects">{suggestions.subjects.map((s) => <option key={s} value={s} />)}</datalist>
            <datalist id="q-classes">{suggestions.classes.map((s) => <option key={s} value={s} />)}</datalist>
            <datalist id="q-categories">{suggestions.categories.map((s) => <option key={s} value={s} />)}</datalist>

            <div class="field">
              <label for="q-body">Teks soal</label>
              <Toolbar
                rich={draft.format === 'rich'}
                busy={upload.busy}
                onWrap={wrap}
                onLines={prefixLines}
                onTable={() => {
                  needRich('tabel');
                  applyEdit((sel) => ['\n| ', sel || 'Kolom 1', ' | Kolom 2 |\n|---|---|\n| isi | isi |\n']);
                }}
                onFormula={() => wrap('$', 'x^2')}
                onImage={() => pickImage.current?.click()}
              />
              <textarea
                // Arabic is typed right to left, as it will show on the paper.
                dir="auto"
                id="q-body"
                rows={8}
                value={draft.body}
                onFocus={focusField('body')}
                onPaste={takeImage('body')}
                onDrop={takeImage('body')}
                onInput={(e) => set({ body: (e.currentTarget as HTMLTextAreaElement).value })}
                aria-describedby="q-body-hint"
              />
              <p class="hint" id="q-body-hint">
                {draft.format === 'rich'
                  ? 'Tanda: **tebal**, *miring*, __garis bawah__, x^2^, H~2~O, baris "- " untuk daftar, rumus di antara $…$ atau $$…$$.'
                  : 'Rumus di antara $…$ atau $$…$$ tetap tampil sebagai rumus.'}
              </p>
              {formatNote && <Alert kind="info">{formatNote}</Alert>}
              {upload.busy && <p class="hint">Menyiapkan dan mengunggah gambar…</p>}
              {upload.error && <Alert kind="error">{upload.error}</Alert>}
              <input
                ref={pickImage}
                type="file"
                accept="image/jpeg,image/png,image/webp,image/*"
                class="visually-hidden"
                tabIndex={-1}
                aria-label="Pilih gambar"
                data-testid="image-file"
                onChange={(e) => {
                  const input = e.currentTarget as HTMLInputElement;
                  onImage(input.files?.[0]);
                  input.value = '';
                }}
              />
            </div>

            {draft.image && (
              <div class="attached">
                <span>Gambar lampiran soal ({draft.image.width}×{draft.image.height} px)</span>
                <Button variant="secondary" onClick={() => set({ image: null })}>
                  Lepas gambar
                </Button>
              </div>
            )}

            {isChoice && (
              <OptionsEditor
                type={draft.type}
                options={draft.options}
                frozen={frozen}
                onFocus={focusField}
                onImage={takeImage}
                onChange={updateOption}
                onMove={moveOption}
                onRemove={(k) => set({ options: draft.options.filter((_, i) => i !== k) })}
                onAdd={() => set({ options: [...draft.options, { id: 0, body: '', correct: false }] })}
              />
            )}

            {draft.type === 'short_answer' && (
              <AnswersEditor
                answers={draft.answers}
                ignoreCase={draft.ignore_case}
                ignoreSpaces={draft.ignore_spaces}
                onAnswers={(answers) => set({ answers })}
                onFlags={(ignore_case, ignore_spaces) => set({ ignore_case, ignore_spaces })}
              />
            )}

            {draft.type === 'essay' && (
              <>
                <Field id="q-max" label="Skor maksimal" hint="1–100. Menjadi bobot awal soal ini di paket.">
                  <input
                    id="q-max"
                    type="number"
                    inputMode="decimal"
                    min={1}
                    max={100}
                    step="any"
                    value={draft.max_score}
                    onInput={(e) => set({ max_score: (e.currentTarget as HTMLInputElement).value })}
                  />
                </Field>
                <Field id="q-rubric" label="Rubrik penilaian" hint="Untuk guru yang mengoreksi; tidak dilihat siswa.">
                  <textarea
                    id="q-rubric"
                    rows={4}
                    value={draft.rubric}
                    onInput={(e) => set({ rubric: (e.currentTarget as HTMLTextAreaElement).value })}
                  />
                </Field>
              </>
            )}
          </fieldset>

          {save.error && <Alert kind="error">{save.error}</Alert>}
          <div class="editor-actions">
            {!readOnly && (
              <Button type="submit" busy={save.busy} disabled={!dirty && !!stored}>
                Simpan soal
              </Button>
            )}
            <Button variant="secondary" onClick={openPreview}>
              Buka pratinjau
            </Button>
            {stored && !dirty && (
              <Link class="btn btn-secondary" href={editorHref(null, draft)}>
                <span>Soal baru di folder ini</span>
              </Link>
            )}
            {stored && !readOnly && (
              <Button variant="ghost" class="editor-delete" onClick={() => setDeleting(true)}>
                Hapus soal
              </Button>
            )}
          </div>
          {dirty && stored && !readOnly && <p class="hint">Ada perubahan yang belum disimpan.</p>}
        </form>

        <aside class="editor-preview" aria-label="Pratinjau">
          <h2>Pratinjau</h2>
          <p class="hint">Seperti yang dilihat siswa.</p>
          <QuestionView question={view} number={1} imageSource={panelImageSource} />
          {isChoice && <KeySummary options={draft.options} />}
          {draft.type === 'short_answer' && (
            <p class="hint">Jawaban benar: {draft.answers.filter((a) => a.trim()).join(' · ') || '—'}</p>
          )}
        </aside>
      </div>

      {stored && (
        <Dialog open={deleting} title="Hapus soal?" onClose={() => setDeleting(false)}>
          <DeleteQuestion question={stored} backHref={backHref} onCancel={() => setDeleting(false)} />
        </Dialog>
      )}
    </section>
  );
}


function DeleteQuestion({ question, backHref, onCancel }: { question: EditQuestion; backHref: string; onCancel: () => void }) {
  const [blocked, setBlocked] = useState(question.delete_blocked);
  if (blocked) {
    return (
      <div>
        <p>Soal ini tidak bisa dihapus: {blocked}.</p>
        <div class="dialog-actions">
          <Button onClick={onCancel} autoFocus>
            Tutup
          </Button>
        </div>
      </div>
    );
  }
  return (
    <ConfirmBox
      danger
      confirmLabel="Hapus"
      onCancel={onCancel}
      onConfirm={async () => {
        const res = await panelApi<BulkResult>('/api/panel/guru/questions/delete', { body: { ids: [question.id] } });
        if (res.done === 0) {
          setBlocked(res.skipped[0]?.reason ?? 'soal tidak ditemukan');
          return;
        }
        dropDeviceDraft(question.id);
        // The deleted question's page leaves the history: Back must not lead to it.
        navigate(backHref, { replace: true });
      }}
    >
      <p>Soal #{question.id} akan dihapus dari bank soal. Gambarnya tetap tersimpan.</p>
    </ConfirmBox>
  );
}
