import '../shared/base.css';
import './preview.css';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { messageOf, requestBlob, requestJSON } from '../shared/api';
import type { ImageSource } from '../shared/markup/Markup';
import { QuestionView, type ViewQuestion } from '../shared/question/QuestionView';
import { readLocal } from '../shared/store';
import { Alert, PageLoading } from '../shared/ui';
import { PREVIEW_DRAFT_KEY, type PreviewDraft } from '../shared/question/draft';

// One question as the student will see it, at phone or laptop width. Opened from the question
// editor: with ?draf=1 it shows the editor's unsaved question and follows it as the teacher types;
// with ?id=N it shows the saved question from the bank.

// The panel keeps its login here; the preview is a page of the same panel.
const token = readLocal<string>('tavi.panel.token');

const images = new Map<string, Promise<string>>();
const imageSource: ImageSource = (hash) => {
  let url = images.get(hash);
  if (!url) {
    url = requestBlob(`/api/panel/guru/media/${hash}`, { token }).then((b) => URL.createObjectURL(b));
    images.set(hash, url);
  }
  return url;
};

interface SavedQuestion extends Omit<ViewQuestion, 'options'> {
  options: { body: string }[];
}

type State = { state: 'loading' } | { state: 'error'; message: string } | { state: 'ready'; question: ViewQuestion };

function useQuestion(): State {
  const query = new URLSearchParams(location.search);
  const id = Number(query.get('id'));
  const [state, setState] = useState<State>({ state: 'loading' });

  useEffect(() => {
    if (query.has('draf')) {
      const read = () => {
        const draft = readLocal<PreviewDraft>(PREVIEW_DRAFT_KEY);
        setState(
          draft?.question
            ? { state: 'ready', question: draft.question }
            : { state: 'error', message: 'Tidak ada soal untuk dipratinjau. Buka pratinjau dari editor soal.' },
        );
      };
      read();
      const onStorage = (e: StorageEvent) => e.key === PREVIEW_DRAFT_KEY && read();
      window.addEventListener('storage', onStorage);
      return () => window.removeEventListener('storage', onStorage);
    }
    if (!Number.isSafeInteger(id) || id <= 0) {
      setState({ state: 'error', message: 'Soal tidak ditemukan. Buka pratinjau dari bank soal.' });
      return;
    }
    if (!token) {
      setState({ state: 'error', message: 'Masuk ke panel dulu, lalu buka pratinjau dari bank soal.' });
      return;
    }
    requestJSON<SavedQuestion>(`/api/panel/guru/questions/${id}`, { token })
      .then((q) => setState({ state: 'ready', question: { ...q, options: q.options.map((o) => o.body) } }))
      .catch((err) => setState({ state: 'error', message: messageOf(err) }));
  }, []);
  return state;
}

type PackageState =
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; name: string; questions: ViewQuestion[] };

// A whole package (?paket=N), in its order, as the students' paper shows it (without shuffling).
// Asked one question at a time, a few at once, so a large package does not flood the server.
function usePackage(id: number): PackageState {
  const [state, setState] = useState<PackageState>({ state: 'loading' });
  useEffect(() => {
    if (!token) {
      setState({ state: 'error', message: 'Masuk ke panel dulu, lalu buka pratinjau dari paket soal.' });
      return;
    }
    (async () => {
      const pkg = await requestJSON<{ name: string; items: { question_id: number }[] }>(`/api/panel/guru/packages/${id}`, { token });
      const questions: ViewQuestion[] = new Array(pkg.items.length);
      let next = 0;
      const worker = async () => {
        for (let k = next++; k < pkg.items.length; k = next++) {
          const q = await requestJSON<SavedQuestion>(`/api/panel/guru/questions/${pkg.items[k].question_id}`, { token });
          questions[k] = { ...q, options: q.options.map((o) => o.body) };
        }
      };
      await Promise.all([worker(), worker(), worker(), worker()]);
      setState({ state: 'ready', name: pkg.name, questions });
    })().catch((err) => setState({ state: 'error', message: messageOf(err) }));
  }, [id]);
  return state;
}

function PackagePreview({ id }: { id: number }) {
  const pkg = usePackage(id);
  const [wide, setWide] = useState(false);
  return (
    <main class="preview">
      <header class="preview-head">
        <h1>{pkg.state === 'ready' ? `Pratinjau ${pkg.name}` : 'Pratinjau paket'}</h1>
        <WidthSwitch wide={wide} onWide={setWide} />
        {pkg.state === 'ready' && (
          <button type="button" class="btn btn-primary no-print" onClick={() => window.print()}>
            Cetak
          </button>
        )}
      </header>
      <div class={wide ? 'preview-frame preview-wide preview-package' : 'preview-frame preview-package'}>
        {pkg.state === 'loading' && <PageLoading />}
        {pkg.state === 'error' && <Alert kind="error">{pkg.message}</Alert>}
        {pkg.state === 'ready' && pkg.questions.length === 0 && <p>Paket ini belum berisi soal.</p>}
        {pkg.state === 'ready' &&
          pkg.questions.map((q, k) => (
            <section class="preview-question" key={k} aria-label={`Soal ${k + 1}`}>
              <QuestionView question={q} number={k + 1} imageSource={imageSource} />
            </section>
          ))}
      </div>
    </main>
  );
}

function WidthSwitch({ wide, onWide }: { wide: boolean; onWide: (wide: boolean) => void }) {
  return (
    <div class="preview-switch no-print" role="group" aria-label="Lebar layar">
      <button type="button" class="btn btn-secondary" aria-pressed={!wide} onClick={() => onWide(false)}>
        <span>Ponsel</span>
      </button>
      <button type="button" class="btn btn-secondary" aria-pressed={wide} onClick={() => onWide(true)}>
        <span>Laptop</span>
      </button>
    </div>
  );
}

function Preview() {
  const question = useQuestion();
  const [wide, setWide] = useState(false);
  return (
    <main class="preview">
      <header class="preview-head">
        <h1>Pratinjau soal</h1>
        <div class="preview-switch" role="group" aria-label="Lebar layar">
          <button type="button" class="btn btn-secondary" aria-pressed={!wide} onClick={() => setWide(false)}>
            <span>Ponsel</span>
          </button>
          <button type="button" class="btn btn-secondary" aria-pressed={wide} onClick={() => setWide(true)}>
            <span>Laptop</span>
          </button>
        </div>
      </header>
      <div class={wide ? 'preview-frame preview-wide' : 'preview-frame'}>
        {question.state === 'loading' && <PageLoading />}
        {question.state === 'error' && <Alert kind="error">{question.message}</Alert>}
        {question.state === 'ready' && <QuestionView question={question.question} number={1} imageSource={imageSource} />}
      </div>
    </main>
  );
}

const packageId = Number(new URLSearchParams(location.search).get('paket'));
render(
  Number.isSafeInteger(packageId) && packageId > 0 ? <PackagePreview id={packageId} /> : <Preview />,
  document.getElementById('app')!,
);
