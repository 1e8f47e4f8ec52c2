import { Placeholder } from '../Home';

// The list of packages.
export function PackagesPage() {
  return <Placeholder title="Paket soal" />;
}
