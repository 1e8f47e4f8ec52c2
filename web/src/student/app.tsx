import { useStore } from '../shared/store';
import { bannerInExam, OfflineBanner, useOnline } from './offline';
import { Home } from './pages/Home';
import { Login } from './pages/Login';
import { sessionStore } from './session';

export function App() {
  const session = useStore(sessionStore);
  const inExam = useStore(bannerInExam);
  const online = useOnline();
  return (
    <>
      {!online && !inExam && <OfflineBanner />}
      {session ? <Home key={session.token} session={session} /> : <Login />}
    </>
  );
}
