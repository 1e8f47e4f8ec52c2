import { useEffect, useState } from 'preact/hooks';
import { PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link } from '../../router';
import { LoadError } from '../parts';
import { TEACHER_RESULTS_PATH, type TeacherExam } from './types';
import './results.css';

function day(ms: number): string {
  if (!ms) return 'belum dijadwalkan';
  return new Date(ms).toLocaleDateString('id-ID', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

// The scheduled exams built from the teacher's own packages, latest first: each opens its results
// table, read only.
export function TeacherExamsPage() {
  const [exams, setExams] = useState<TeacherExam[] | null>(null);
  const load = useAction();
  const reload = () =>
    load.run(async () => {
      setExams((await panelApi<{ exams: TeacherExam[] }>('/api/panel/guru/exams')).exams);
    });
  useEffect(() => {
    reload();
  }, []);

  return (
    <section aria-labelledby="page-title" class="results-page">
      <h1 id="page-title">Hasil ujian</h1>
      <p class="muted">Hasil ujian terjadwal yang memakai paket soal buatanmu. Hanya untuk dibaca; nilai esai diberi di Koreksi esai.</p>
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={reload} />}
      {!exams && !load.error && <PageLoading />}
      {exams && exams.length === 0 && (
        <div class="card empty">
          <p>Belum ada ujian terjadwal yang memakai paket soalmu.</p>
        </div>
      )}
      {exams && exams.length > 0 && (
        <ul class="card-list">
          {exams.map((e) => (
            <li key={e.id} class="card">
              <Link href={`${TEACHER_RESULTS_PATH}?id=${e.id}`}>
                <strong>{e.title}</strong>
              </Link>
              <div class="muted">
                {e.subject} · paket {e.package_name} · {day(e.starts_at)} · {e.attempts} siswa mengerjakan
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
