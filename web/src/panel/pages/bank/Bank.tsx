import { Placeholder } from '../Home';

// The bank browsed by folders (subject → class → category), with search and bulk actions.
export function BankPage() {
  return <Placeholder title="Bank soal" />;
}
