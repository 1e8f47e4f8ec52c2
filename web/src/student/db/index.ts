// The student app's database on the device, "tavi-siswa". The exam keeps its paper and every
// answer here so that nothing is lost when the network or the tab goes away; this module owns the
// schema and the plain key-value store "meta". Transactions ask for strict durability: an answer
// counts as stored only once it is on disk.
//
//   answers (v1)  key [attemptId, questionId], index attemptId
//   meta    (v1)  key "key": session copy, clock offset, per-attempt numbers and marks
//   papers  (v2)  key attemptId: the last paper received

const NAME = 'tavi-siswa';
const VERSION = 2;

export interface MetaEntry<T = unknown> {
  key: string;
  value: T;
}

let opening: Promise<IDBDatabase> | null = null;

function upgrade(db: IDBDatabase, oldVersion: number): void {
  if (oldVersion < 1) {
    const answers = db.createObjectStore('answers', { keyPath: ['attemptId', 'questionId'] });
    answers.createIndex('attemptId', 'attemptId');
    db.createObjectStore('meta', { keyPath: 'key' });
  }
  if (oldVersion < 2) {
    db.createObjectStore('papers', { keyPath: 'attemptId' });
  }
}

export function openDb(): Promise<IDBDatabase> {
  if (opening) return opening;
  opening = new Promise<IDBDatabase>((resolve, reject) => {
    if (typeof indexedDB === 'undefined') {
      reject(new Error('IndexedDB tidak tersedia'));
      return;
    }
    const req = indexedDB.open(NAME, VERSION);
    req.onupgradeneeded = (event) => upgrade(req.result, event.oldVersion);
    req.onsuccess = () => {
      const db = req.result;
      // Another tab with a newer build wants to upgrade: step aside and reopen next time.
      db.onversionchange = () => {
        db.close();
        opening = null;
      };
      resolve(db);
    };
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error('database perangkat sedang dipakai versi lain'));
  });
  opening.catch(() => {
    opening = null;
  });
  return opening;
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaksi dibatalkan'));
  });
}

export async function metaGet<T>(key: string): Promise<T | undefined> {
  const db = await openDb();
  const tx = db.transaction('meta', 'readonly');
  const req = tx.objectStore('meta').get(key);
  await done(tx);
  return (req.result as MetaEntry<T> | undefined)?.value;
}

export async function metaPut(key: string, value: unknown): Promise<void> {
  const db = await openDb();
  const tx = db.transaction('meta', 'readwrite', { durability: 'strict' });
  tx.objectStore('meta').put({ key, value } satisfies MetaEntry);
  await done(tx);
}

export async function metaDelete(key: string): Promise<void> {
  const db = await openDb();
  const tx = db.transaction('meta', 'readwrite', { durability: 'strict' });
  tx.objectStore('meta').delete(key);
  await done(tx);
}
