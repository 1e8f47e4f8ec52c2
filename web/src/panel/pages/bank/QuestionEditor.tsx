import { Placeholder } from '../Home';

// The question editor for all five types, with a live preview.
export function QuestionEditorPage({ id }: { id: number | null; query: URLSearchParams }) {
  return <Placeholder title={id ? 'Ubah soal' : 'Soal baru'} />;
}
