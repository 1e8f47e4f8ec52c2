import { useEffect, useState } from 'preact/hooks';
import { panelApi } from '../../api';

// The school's name above a printed table of results, and the lines a teacher and the head of
// school sign below it. Both exist on paper only; a failure to read the name leaves it off.
export function PrintHeading() {
  const [school, setSchool] = useState('');
  useEffect(() => {
    panelApi<{ settings: { school_name: string } }>('/api/panel/admin/settings')
      .then((res) => setSchool(res.settings.school_name))
      .catch(() => undefined);
  }, []);
  if (!school) return null;
  return <p class="print-only print-school">{school}</p>;
}

export function PrintSignatures({ date }: { date: number }) {
  const day = new Date(date).toLocaleDateString('id-ID', { day: 'numeric', month: 'long', year: 'numeric' });
  return (
    <div class="print-only print-signatures">
      <div>
        <p>Mengetahui,</p>
        <p>Kepala Sekolah</p>
        <div class="print-sign-space" />
        <p class="print-sign-line">(................................)</p>
      </div>
      <div>
        <p>{day}</p>
        <p>Guru mata pelajaran</p>
        <div class="print-sign-space" />
        <p class="print-sign-line">(................................)</p>
      </div>
    </div>
  );
}
