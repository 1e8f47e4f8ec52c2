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

// Eight cards fill one A4 sheet (two columns, four rows); each sheet is its own block so the
// printout never depends on how the browser splits a grid across pages.
const PER_SHEET = 8;

// The choice "all classes" in the class list. Class names are trimmed when saved, so a value that
// begins with a space can never be a class.
const ALL = ' semua';

interface ClassCards {
  className: string;
  cards: Card[];
}

function sheetsOf(cards: Card[]): Card[][] {
  const sheets: Card[][] = [];
  for (let i = 0; i < cards.length; i += PER_SHEET) sheets.push(cards.slice(i, i + PER_SHEET));
  return sheets;
}

// Login cards of one class or of every class, laid out for A4 paper: the browser's print dialog
// prints only the cards. With all classes each class starts on a fresh sheet, so the sheets can
// be handed to each homeroom teacher.
export function CardsPage({ className, all }: { className: string; all: boolean }) {
  const [classes, setClasses] = useState<ClassSummary[] | null>(null);
  const [school, setSchool] = useState('');
  const [groups, setGroups] = useState<{ groups: ClassCards[]; server_url: string } | null>(null);
  const loadClasses = useAction();
  const load = useAction();

  useEffect(() => {
    loadClasses.run(async () => {
      setClasses((await panelApi<{ classes: ClassSummary[] }>('/api/panel/admin/classes')).classes);
    });
    // The school's name heads every card; a card without it is still usable, so a failure here
    // only leaves it off.
    panelApi<{ settings: { school_name: string } }>('/api/panel/admin/settings')
      .then((res) => setSchool(res.settings.school_name))
      .catch(() => undefined);
  }, []);
  const wanted = all ? (classes ? classes.filter((c) => c.students > 0).map((c) => c.class_name) : null) : className ? [className] : [];
  const wantedKey = wanted ? JSON.stringify(wanted) : null;
  useEffect(() => {
    setGroups(null);
    if (!wanted || wanted.length === 0) return;
    load.run(async () => {
      const answers = await Promise.all(
        wanted.map((name) =>
          panelApi<{ cards: Card[]; server_url: string }>('/api/panel/admin/students/cards?class=' + encodeURIComponent(name)),
        ),
      );
      setGroups({
        groups: answers.map((a, k) => ({ className: wanted[k], cards: a.cards })).filter((g) => g.cards.length > 0),
        server_url: answers[0]?.server_url ?? '',
      });
    });
  }, [wantedKey]);

  const total = (classes ?? []).reduce((n, c) => n + c.students, 0);
  const options = [
    { value: '', label: 'Pilih kelas…' },
    ...(classes && classes.length > 1 ? [{ value: ALL, label: `Semua kelas (${total} siswa)` }] : []),
    ...(classes ?? []).map((c) => ({ value: c.class_name, label: `${c.class_name} (${c.students} siswa)` })),
  ];
  const cards = groups?.groups.flatMap((g) => g.cards) ?? [];
  const unknown = cards.filter((c) => c.password === '').length;
  const chosen = all || !!className;
  const sheets = groups?.groups.reduce((n, g) => n + Math.ceil(g.cards.length / PER_SHEET), 0) ?? 0;

  return (
    <section aria-labelledby="page-title" class="cards-page">
      <div class="page-head no-print">
        <h1 id="page-title">Kartu login</h1>
        {cards.length > 0 && <Button onClick={() => window.print()}>Cetak</Button>}
      </div>
      <div class="no-print">
        <p class="muted">
          Satu kartu per siswa aktif, berisi nomor peserta dan password awal. Delapan kartu per lembar A4; potong setelah
          dicetak.
        </p>
        <SelectField
          id="cards-class"
          label="Kelas"
          value={all ? ALL : className}
          onValue={(v) =>
            navigate('/panel/kartu' + (v === ALL ? '?semua=1' : v ? '?kelas=' + encodeURIComponent(v) : ''), { replace: true })
          }
          options={options}
        />
        {(load.error || loadClasses.error) && <Alert kind="error">{load.error || loadClasses.error}</Alert>}
        {chosen && !groups && !load.error && !loadClasses.error && (wanted === null || wanted.length > 0) && <PageLoading />}
        {chosen && ((groups && cards.length === 0) || wanted?.length === 0) && (
          <p>{all ? 'Belum ada siswa aktif.' : 'Tidak ada siswa aktif di kelas ini.'}</p>
        )}
        {cards.length > 0 && (
          <p class="muted">
            {cards.length} kartu, {sheets} lembar A4.
          </p>
        )}
        {unknown > 0 && (
          <Alert kind="warning">
            {unknown} siswa belum punya password awal yang diketahui. Reset passwordnya di halaman Siswa agar kartunya lengkap.
          </Alert>
        )}
      </div>
      {groups && cards.length > 0 && (
        <div class="card-sheets" aria-label={all ? 'Kartu login semua kelas' : `Kartu login kelas ${className}`}>
          {groups.groups.map((g) => (
            <div class="card-class" key={g.className}>
              {all && <h2 class="no-print">Kelas {g.className}</h2>}
              {sheetsOf(g.cards).map((sheet, k) => (
                <div class="card-sheet" key={k}>
                  {sheet.map((c) => (
                    <LoginCard key={c.participant_no} card={c} school={school} serverUrl={groups.server_url} />
                  ))}
                </div>
              ))}
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

function LoginCard({ card: c, school, serverUrl }: { card: Card; school: string; serverUrl: string }) {
  return (
    <article class="login-card" data-participant={c.participant_no}>
      <header>
        <div>
          <strong>KARTU LOGIN UJIAN</strong>
          {school && <span class="login-card-school">{school}</span>}
        </div>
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
      {serverUrl && (
        <footer>
          {/* A link, so a printed PDF carries the address too and the admin can open it from here. */}
          Buka{' '}
          <a href={serverUrl} class="login-card-url">
            {serverUrl}
          </a>{' '}
          di browser
        </footer>
      )}
    </article>
  );
}
