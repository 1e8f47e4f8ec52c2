import { Placeholder } from '../Home';

// One package: its questions picked from the bank, with weights and order.
export function PackageEditorPage({ id }: { id: number | null }) {
  return <Placeholder title={id ? 'Ubah paket soal' : 'Paket soal baru'} />;
}
