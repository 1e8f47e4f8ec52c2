import { useEffect, useState } from 'preact/hooks';
import { createStore } from '../shared/store';

export function useOnline(): boolean {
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

// The exam screen shows the banner inside its own sticky bar, so that it never covers the timer.
export const bannerInExam = createStore(false);

export function OfflineBanner() {
  return (
    <div class="offline-banner" role="status">
      📴 Koneksi Terputus! Tetap Kerjakan, Jawaban Tetap Tersimpan.
    </div>
  );
}
