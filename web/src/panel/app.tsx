import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { messageOf, requestJSON } from '../shared/api';
import { useStore } from '../shared/store';
import { Alert, Button, PageLoading } from '../shared/ui';
import { panelApi } from './api';
import { labelOf, sectionOf } from './nav';
import { Home, Forbidden, NotFound, Placeholder } from './pages/Home';
import { Layout } from './pages/Layout';
import { Login } from './pages/Login';
import { Settings } from './pages/Settings';
import { SetupWizard } from './pages/SetupWizard';
import { AccountPage, ACCOUNT_PATH } from './pages/Account';
import { OverviewPage, OVERVIEW_PATH } from './pages/Overview';
import { CardsPage } from './pages/Cards';
import { ProctorRoomsPage } from './pages/ProctorRooms';
import { RoomsPage } from './pages/Rooms';
import { StaffPage } from './pages/Staff';
import { StudentImportPage, STUDENT_IMPORT_PATH } from './pages/StudentImport';
import { StudentsPage } from './pages/Students';
import { BANK_PATH, EDITOR_PATH, IMPORT_PATH, PACKAGE_EDITOR_PATH, PACKAGES_PATH } from './pages/bank/types';
import { ExamEditorPage } from './pages/exams/ExamEditor';
import { ExamsPage } from './pages/exams/Exams';
import { SessionsPage } from './pages/exams/Sessions';
import { EXAM_EDITOR_PATH, EXAMS_PATH, SESSIONS_PATH } from './pages/exams/types';
import {
  DETAIL_PATH,
  EVIDENCE_PATH,
  LEDGER_PATH,
  RESULTS_PATH,
  TEACHER_DETAIL_PATH,
  TEACHER_EXAMS_PATH,
  TEACHER_RESULTS_PATH,
} from './pages/results/types';
import { ESSAYS_PATH, GRADING_PATH } from './pages/essays/types';
import { LatePage } from './pages/proctor/Late';
import { PRINT_PATH, PrintPage, PROJECTOR_PATH, ProjectorPage } from './pages/proctor/Printables';
import { ReceiptPage } from './pages/proctor/Receipt';
import { LATE_PATH, RECEIPT_PATH, ROOMS_PATH } from './pages/proctor/types';
import { BACKUPS_PATH, HEALTH_PATH } from './pages/system/types';
import { Redirect, useLocation } from './router';
import { staffStore, tokenStore } from './session';
import type { SetupInfo, Staff } from './types';

// The teacher's pages show questions, and with them comes the renderer (KaTeX and the markup
// reader, the biggest part of the client): they load when first opened, so the login page and
// every other panel page start without it.
function lazyPage<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  return function LazyPage(props: P) {
    const [Page, setPage] = useState<ComponentType<P> | null>(() => loaded);
    const [failed, setFailed] = useState<string | null>(null);
    const [attempt, setAttempt] = useState(0);
    useEffect(() => {
      if (Page) return;
      let live = true;
      load()
        .then((c) => {
          loaded = c;
          if (live) setPage(() => c);
        })
        .catch(() => live && setFailed('Halaman ini gagal dimuat. Periksa jaringan, lalu coba lagi.'));
      return () => {
        live = false;
      };
    }, [attempt]);
    if (Page) return <Page {...props} />;
    if (failed) {
      return (
        <>
          <Alert kind="error">{failed}</Alert>
          <Button
            onClick={() => {
              setFailed(null);
              setAttempt((n) => n + 1);
            }}
          >
            Coba lagi
          </Button>
        </>
      );
    }
    return <PageLoading />;
  };
}

const BankPage = lazyPage(() => import('./pages/bank/Bank').then((m) => m.BankPage));
const QuestionEditorPage = lazyPage(() => import('./pages/bank/QuestionEditor').then((m) => m.QuestionEditorPage));
const ImportPage = lazyPage(() => import('./pages/bank/Import').then((m) => m.ImportPage));
const PackagesPage = lazyPage(() => import('./pages/bank/Packages').then((m) => m.PackagesPage));
const PackageEditorPage = lazyPage(() => import('./pages/bank/PackageEditor').then((m) => m.PackageEditorPage));
const ExamResultsPage = lazyPage(() => import('./pages/results/ExamResults').then((m) => m.ExamResultsPage));
const AttemptDetailPage = lazyPage(() => import('./pages/results/AttemptDetail').then((m) => m.AttemptDetailPage));
const EvidencePage = lazyPage(() => import('./pages/results/Evidence').then((m) => m.EvidencePage));
const TeacherExamsPage = lazyPage(() => import('./pages/results/TeacherExams').then((m) => m.TeacherExamsPage));
const LedgerPage = lazyPage(() => import('./pages/results/Ledger').then((m) => m.LedgerPage));
const EssayListPage = lazyPage(() => import('./pages/essays/EssayList').then((m) => m.EssayListPage));
const InstantPage = lazyPage(() => import('./pages/instant/Instant').then((m) => m.InstantPage));
const BackupsPage = lazyPage(() => import('./pages/system/Backups').then((m) => m.BackupsPage));
const HealthPage = lazyPage(() => import('./pages/system/Health').then((m) => m.HealthPage));
const EssayGradingPage = lazyPage(() => import('./pages/essays/EssayGrading').then((m) => m.EssayGradingPage));

type Loaded<T> = { state: 'loading' } | { state: 'error'; message: string } | { state: 'ready'; value: T };

function useSetupInfo() {
  const [info, setInfo] = useState<Loaded<SetupInfo>>({ state: 'loading' });
  const load = () => {
    setInfo({ state: 'loading' });
    requestJSON<SetupInfo>('/api/setup')
      .then((value) => setInfo({ state: 'ready', value }))
      .catch((err) => setInfo({ state: 'error', message: messageOf(err) }));
  };
  useEffect(load, []);
  return { info, reload: load, markDone: () => setInfo({ state: 'ready', value: { needed: false } }) };
}

// Who is logged in: the staff record of the stored token, asked from the server once per page load.
function useStaff(token: string | null) {
  const staff = useStore(staffStore);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!token || staff) return;
    setError(null);
    let cancelled = false;
    panelApi<{ staff: Staff }>('/api/panel/me')
      .then((res) => !cancelled && staffStore.set(res.staff))
      .catch((err) => !cancelled && tokenStore.get() && setError(messageOf(err)));
    return () => {
      cancelled = true;
    };
  }, [token, staff, attempt]);
  return { staff, error, retry: () => setAttempt((n) => n + 1) };
}

function Failure({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div class="auth-page">
      <div class="auth-card card">
        <h1>Panel tidak bisa dibuka</h1>
        <Alert kind="error">{message}</Alert>
        <Button onClick={onRetry}>Coba lagi</Button>
      </div>
    </div>
  );
}

// A record number from the address, or null when there is none.
function positive(value: string | null): number | null {
  const id = Number(value);
  return Number.isSafeInteger(id) && id > 0 ? id : null;
}

// The record a page is opened for (?id=N), or null for a new one.
function idParam(query: URLSearchParams): number | null {
  return positive(query.get('id'));
}

function page(path: string, query: URLSearchParams, staff: Staff) {
  if (path === '/panel') return <Home staff={staff} />;
  const section = sectionOf(path);
  if (!section) return <NotFound />;
  if (section.role && !staff.roles.includes(section.role)) return <Forbidden />;
  switch (path) {
    case ACCOUNT_PATH:
      return <AccountPage staff={staff} />;
    case OVERVIEW_PATH:
      return <OverviewPage />;
    case '/panel/staf':
      return <StaffPage />;
    case '/panel/pengaturan':
      return <Settings />;
    case '/panel/siswa':
      return <StudentsPage />;
    case STUDENT_IMPORT_PATH:
      return <StudentImportPage />;
    case '/panel/kartu':
      return <CardsPage className={query.get('kelas') ?? ''} all={query.get('semua') === '1'} />;
    case '/panel/ruang':
      return <RoomsPage />;
    case ROOMS_PATH:
      return <ProctorRoomsPage />;
    case PRINT_PATH: {
      const room = positive(query.get('ruang'));
      const kind = query.get('jenis');
      return room && (kind === 'hadir' || kind === 'berita') ? <PrintPage key={query.toString()} kind={kind} roomId={room} /> : <NotFound />;
    }
    case PROJECTOR_PATH: {
      const room = positive(query.get('ruang'));
      return room ? <ProjectorPage key={room} roomId={room} /> : <NotFound />;
    }
    case LATE_PATH:
      return <LatePage />;
    case RECEIPT_PATH:
      return <ReceiptPage />;
    case BANK_PATH:
      return <BankPage />;
    case EDITOR_PATH:
      return <QuestionEditorPage key={query.toString()} id={idParam(query)} query={query} />;
    case IMPORT_PATH:
      return <ImportPage />;
    case PACKAGES_PATH:
      return <PackagesPage />;
    case PACKAGE_EDITOR_PATH:
      return <PackageEditorPage key={query.toString()} id={idParam(query)} />;
    case EXAMS_PATH:
      return <ExamsPage key={query.toString()} group={query.get('grup') ?? ''} />;
    case EXAM_EDITOR_PATH:
      return <ExamEditorPage key={query.toString()} id={idParam(query)} group={query.get('grup') ?? ''} />;
    case SESSIONS_PATH: {
      const id = idParam(query);
      return id ? <SessionsPage key={query.toString()} id={id} group={query.get('grup') ?? ''} /> : <NotFound />;
    }
    case RESULTS_PATH: {
      const id = idParam(query);
      return id ? <ExamResultsPage key={query.toString()} id={id} group={query.get('grup') ?? ''} /> : <NotFound />;
    }
    case LEDGER_PATH:
      return <LedgerPage className={query.get('kelas') ?? ''} group={query.get('grup') ?? ''} />;
    case TEACHER_EXAMS_PATH:
      return <TeacherExamsPage />;
    case TEACHER_RESULTS_PATH: {
      const id = idParam(query);
      return id ? <ExamResultsPage key={query.toString()} id={id} group="" teacher /> : <NotFound />;
    }
    case TEACHER_DETAIL_PATH: {
      const id = idParam(query);
      return id ? <AttemptDetailPage key={`guru-${id}`} id={id} teacher /> : <NotFound />;
    }
    case EVIDENCE_PATH:
      return <EvidencePage participantNo={query.get('no') ?? ''} />;
    case DETAIL_PATH: {
      const id = idParam(query);
      return id ? <AttemptDetailPage key={id} id={id} /> : <NotFound />;
    }
    case ESSAYS_PATH:
      return <EssayListPage />;
    case '/panel/ujian-instan':
      return <InstantPage key={query.toString()} examId={positive(query.get('ujian'))} />;
    case BACKUPS_PATH:
      return <BackupsPage />;
    case HEALTH_PATH:
      return <HealthPage />;
    case GRADING_PATH: {
      const exam = positive(query.get('ujian'));
      const question = positive(query.get('soal'));
      return exam && question ? <EssayGradingPage key={query.toString()} examId={exam} questionId={question} /> : <NotFound />;
    }
    default:
      if (path !== section.items.find((i) => path === i.path)?.path) return <NotFound />;
      return <Placeholder title={labelOf(path) ?? ''} />;
  }
}

export function App() {
  const { path, query } = useLocation();
  const token = useStore(tokenStore);
  const setup = useSetupInfo();
  const me = useStaff(token);

  useEffect(() => {
    const label = path === '/panel/setup' ? 'Pengaturan awal' : path === '/panel/login' ? 'Masuk' : labelOf(path);
    document.title = label ? `${label} · TAVI CBT` : 'Panel · TAVI CBT';
  }, [path]);

  if (setup.info.state === 'loading') return <PageLoading />;
  if (setup.info.state === 'error') return <Failure message={setup.info.message} onRetry={setup.reload} />;

  if (setup.info.value.needed) {
    if (path !== '/panel/setup') return <Redirect to="/panel/setup" />;
    return <SetupWizard info={setup.info.value} onDone={setup.markDone} />;
  }
  if (path === '/panel/setup') return <Redirect to={token ? '/panel' : '/panel/login'} />;

  if (!token) {
    if (path !== '/panel/login') {
      const next = path === '/panel' ? '' : '?lanjut=' + encodeURIComponent(path);
      return <Redirect to={'/panel/login' + next} />;
    }
    return <Login next={query.get('lanjut')} />;
  }
  if (!me.staff) {
    if (me.error) return <Failure message={me.error} onRetry={me.retry} />;
    return <PageLoading />;
  }
  if (path === '/panel/login') return <Redirect to="/panel" />;

  return (
    <Layout staff={me.staff} path={path}>
      {page(path, query, me.staff)}
    </Layout>
  );
}
