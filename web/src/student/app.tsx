import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../shared/store';
import { Identity } from './pages/Identity';
import { Login } from './pages/Login';
import { sessionStore } from './session';

function useOnline(): boolean {
  const [online, setOnline] = useState(navigator.onLine);
  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    window.addEventListener('online', update);
    window.addEventListener('offline', update);
    return () => {
      window.removeEventListener('online', update);
      window.removeEventListener('offline', update);
    };
  }, []);
  return online;
}

export function App() {
  const session = useStore(sessionStore);
  const online = useOnline();
  return (
    <>
      {!online && (
        <div class="offline-banner" role="status">
          📴 Koneksi Terputus! Tetap Kerjakan, Jawaban Tetap Tersimpan.
        </div>
      )}
      {session ? <Identity session={session} /> : <Login />}
    </>
  );
}
