import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, PageLoading, useAction } from '../../shared/ui';
import { panelApi } from '../api';
import { navigate } from '../router';
import { SelectField } from './parts';
import type { ClassSummary } from './Students';
import './accounts.css';

interface Card {
  participant_no: string;
  name: string;
  class_name: string;
  room: string;
  password: string;
  simulation: boolean;
}

// Login cards of one class, laid out for A4 paper: the browser's print dialog prints only the cards.
export function CardsPage({ className }: { className: string }) {
  const [classes, setClasses] = useState<ClassSummary[] | null>(null);
  const [cards, setCards] = useState<{ cards: Card[]; server_url: string } | null>(null);
  const loadClasses = useAction();
  const load = useAction();

  useEffect(() => {
    loadClasses.run(async () => {
      setClasses((await panelApi<{ classes: ClassSummary[] }>('/api/panel/admin/classes')).classes);
    });
  }, []);
  useEffect(() => {
    setCards(null);
    if (!className) return;
    load.run(async () => {
      setCards(await panelApi<{ cards: Card[]; server_url: string }>('/api/panel/admin/students/cards?class=' + encodeURIComponent(className)));
    });
  }, [className]);

  const options = [{ value: '', label: 'Pilih kelas…' }, ...(classes ?? []).map((c) => ({ value: c.class_name, label: `${c.class_name} (${c.students} siswa)` }))];
  const unknown = cards?.cards.filter((c) => c.password === '').length ?? 0;

  return (
    <section aria-labelledby="page-title" class="cards-page">
      <div class="page-head no-print">
        <h1 id="page-title">Kartu login</h1>
        {cards && cards.cards.length > 0 && <Button onClick={() => window.print()}>Cetak</Button>}
      </div>
      <div class="no-print">
        <p class="muted">Satu kartu per siswa aktif, berisi nomor peserta dan password awal. Potong kartu setelah dicetak di kertas A4.</p>
        <SelectField
          id="cards-class"
          label="Kelas"
          value={className}
          onValue={(v) => navigate('/panel/kartu' + (v ? '?kelas=' + encodeURIComponent(v) : ''), { replace: true })}
          options={options}
        />
        {(load.error || loadClasses.error) && <Alert kind="error">{load.error || loadClasses.error}</Alert>}
        {className && !cards && !load.error && <PageLoading />}
        {cards && cards.cards.length === 0 && <p>Tidak ada siswa aktif di kelas ini.</p>}
        {unknown > 0 && (
          <Alert kind="warning">
            {unknown} siswa belum punya password awal yang diketahui. Reset passwordnya di halaman Siswa agar kartunya lengkap.
          </Alert>
        )}
      </div>
      {cards && cards.cards.length > 0 && (
        <div class="card-sheet" aria-label={`Kartu login kelas ${className}`}>
          {cards.cards.map((c) => (
            <article class="login-card" key={c.participant_no} data-participant={c.participant_no}>
              <header>
                <strong>KARTU LOGIN UJIAN</strong>
                {c.simulation && <span class="login-card-sim">SIMULASI</span>}
              </header>
              <dl>
                <dt>Nama</dt>
                <dd>{c.name}</dd>
                <dt>Kelas</dt>
                <dd>{c.class_name}</dd>
                <dt>Ruang</dt>
                <dd>{c.room || '–'}</dd>
                <dt>No. peserta</dt>
                <dd class="login-card-big">{c.participant_no}</dd>
                <dt>Password</dt>
                <dd class="login-card-big">{c.password || '(minta ke admin)'}</dd>
              </dl>
              {cards.server_url && (
                <footer>
                  Buka <strong>{cards.server_url}</strong> di browser
                </footer>
              )}
            </article>
          ))}
        </div>
      )}
    </section>
  );
}
