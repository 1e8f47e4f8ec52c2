// The check at start: can this browser keep the exam on the device? It opens, writes and reads
// back a scratch database (each step at most 3 seconds) and a scratch key-value entry, and asks
// for the storage estimate where the origin offers one. What it finds is told to the student in
// plain words before the exam starts.
import { createStore } from '../shared/store';
import { useMemoryOnly } from './db';

export interface StorageReport {
  warnings: string[];
  // A reload without the network would not bring the exam back on this address.
  noOfflineReload: boolean;
}

export const storageReport = createStore<StorageReport | null>(null);

const STEP_MS = 3000;
const MB = 1024 * 1024;

function within<T>(work: Promise<T>, ms = STEP_MS): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('terlalu lama')), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function scratchDatabase(): Promise<boolean> {
  const name = 'tavi-siswa-cek';
  try {
    const db = await within(
      new Promise<IDBDatabase>((resolve, reject) => {
        const open = indexedDB.open(name, 1);
        open.onupgradeneeded = () => open.result.createObjectStore('cek');
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
        open.onblocked = () => reject(new Error('blocked'));
      }),
    );
    const token = String(Math.random());
    const tx = db.transaction('cek', 'readwrite');
    await within(request(tx.objectStore('cek').put(token, 'x')));
    const back = await within(request(db.transaction('cek', 'readonly').objectStore('cek').get('x')));
    db.close();
    indexedDB.deleteDatabase(name);
    return back === token;
  } catch {
    return false;
  }
}

function scratchLocalStorage(): boolean {
  try {
    const token = String(Math.random());
    localStorage.setItem('tavi.siswa.cek', token);
    const ok = localStorage.getItem('tavi.siswa.cek') === token;
    localStorage.removeItem('tavi.siswa.cek');
    return ok;
  } catch {
    return false;
  }
}

const isWebKitOnly = () => /AppleWebKit/.test(navigator.userAgent) && !/Chrome|Chromium|CriOS|Android|Edg/.test(navigator.userAgent);

export async function checkStorage(): Promise<StorageReport> {
  const warnings: string[] = [];
  const dbOk = typeof indexedDB !== 'undefined' && (await scratchDatabase());
  if (!dbOk) {
    useMemoryOnly();
    warnings.push(
      'Browser ini tidak bisa menyimpan jawaban di perangkat. Jawaban hanya dikirim langsung ke server: jangan tutup atau muat ulang halaman selama ujian, dan sebaiknya pakai browser lain (Chrome).',
    );
  }
  if (!scratchLocalStorage()) {
    warnings.push('Browser ini menolak menyimpan data login. Jangan tutup halaman ini selama ujian.');
  }

  let small = false;
  let low = false;
  if (window.isSecureContext && navigator.storage?.estimate) {
    try {
      const { quota, usage } = await within(navigator.storage.estimate());
      if (typeof quota === 'number') {
        if (quota < 150 * MB) small = true;
        else if (quota - (usage ?? 0) < 50 * MB) low = true;
      }
    } catch {
      // No estimate: nothing to judge by.
    }
  }
  if (!small && isWebKitOnly() && navigator.storage?.getDirectory) {
    try {
      await within(navigator.storage.getDirectory());
    } catch {
      small = true;
    }
  }
  if (small) {
    warnings.push(
      'Ruang penyimpanan browser ini sangat kecil (mungkin tab penyamaran/pribadi). Buka ujian di tab biasa agar jawabanmu aman tersimpan di HP.',
    );
  } else if (low) {
    warnings.push('Ruang penyimpanan HP hampir penuh (sisa kurang dari 50 MB). Hapus beberapa file atau foto sebelum ujian.');
  }

  const report = { warnings, noOfflineReload: !window.isSecureContext || !('serviceWorker' in navigator) };
  storageReport.set(report);
  return report;
}
