// The exam's images on the device. Secure origins keep them in the image cache "tavi-media-v1"
// (Cache Storage, keyed by the image's path); plain http:// addresses of a school network have no
// Cache Storage, and keep them as blobs in the device database. Downloads run two at a time; an
// image the screen needs moves to the front; a failed download (other than 401 and 404) is queued
// again after 5 seconds.
import { ApiError, requestBlob } from '../../shared/api';
import { apiPath } from '../../shared/contract/api';
import { imageGet, imageKeys, imagePut, imagesClear } from '../db';
import { sessionStore } from '../session';

export const MEDIA_CACHE = 'tavi-media-v1';
const RETRY_MS = 5000;
const PARALLEL = 2;

const mediaPath = (hash: string) => apiPath('studentMedia', { hash });

function cacheStorage(): CacheStorage | null {
  return typeof caches !== 'undefined' && window.isSecureContext ? caches : null;
}

async function storedBlob(hash: string): Promise<Blob | undefined> {
  const storage = cacheStorage();
  if (storage) {
    try {
      const res = await (await storage.open(MEDIA_CACHE)).match(mediaPath(hash));
      if (res) return await res.blob();
    } catch {
      // A cache that cannot be read counts as empty; the database may still hold the image.
    }
  }
  try {
    return await imageGet(hash);
  } catch {
    return undefined;
  }
}

async function storedHashes(): Promise<Set<string>> {
  const out = new Set<string>();
  const storage = cacheStorage();
  if (storage) {
    try {
      for (const req of await (await storage.open(MEDIA_CACHE)).keys()) out.add(new URL(req.url).pathname.split('/').pop()!);
    } catch {
      // as above
    }
  }
  try {
    for (const hash of await imageKeys()) out.add(hash);
  } catch {
    // as above
  }
  return out;
}

async function keep(hash: string, blob: Blob): Promise<void> {
  const storage = cacheStorage();
  if (storage) {
    try {
      const headers = { 'Content-Type': blob.type || 'application/octet-stream' };
      await (await storage.open(MEDIA_CACHE)).put(mediaPath(hash), new Response(blob, { headers }));
      return;
    } catch {
      // Cache full or refused: the database takes it.
    }
  }
  await imagePut(hash, blob);
}

// Removes every kept image (after the receipt on a shared computer).
export async function dropImages(): Promise<void> {
  const storage = cacheStorage();
  if (storage) await storage.delete(MEDIA_CACHE).catch(() => false);
  await imagesClear().catch(() => {});
}

type Waiter = { resolve: (url: string) => void; reject: (err: Error) => void };

export class ImageLoader {
  private queue: string[] = [];
  private active = 0;
  private urls = new Map<string, string>();
  private waiters = new Map<string, Waiter[]>();
  private known = new Set<string>();
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private stopped = false;

  // Queues every image of the manifest that the device does not hold yet.
  async preload(hashes: string[]): Promise<void> {
    const have = await storedHashes();
    for (const hash of hashes) {
      if (have.has(hash)) this.known.add(hash);
      else if (!this.queue.includes(hash)) this.queue.push(hash);
    }
    this.pump();
  }

  // An object URL for the image; kept images at once, others after their download.
  readonly source = (hash: string): Promise<string> => {
    const url = this.urls.get(hash);
    if (url) return Promise.resolve(url);
    return storedBlob(hash).then((blob) => {
      if (blob) return this.urlFor(hash, blob);
      return new Promise<string>((resolve, reject) => {
        const list = this.waiters.get(hash) ?? [];
        list.push({ resolve, reject });
        this.waiters.set(hash, list);
        this.queue = [hash, ...this.queue.filter((h) => h !== hash)];
        this.pump();
      });
    });
  };

  stop(): void {
    this.stopped = true;
    this.timers.forEach(clearTimeout);
    this.timers.clear();
    this.urls.forEach((url) => URL.revokeObjectURL(url));
    this.urls.clear();
  }

  private urlFor(hash: string, blob: Blob): string {
    let url = this.urls.get(hash);
    if (!url) {
      url = URL.createObjectURL(blob);
      this.urls.set(hash, url);
    }
    return url;
  }

  private pump(): void {
    while (!this.stopped && this.active < PARALLEL && this.queue.length > 0) {
      const hash = this.queue.shift()!;
      this.active++;
      this.download(hash).finally(() => {
        this.active--;
        this.pump();
      });
    }
  }

  private async download(hash: string): Promise<void> {
    if (this.known.has(hash) && !this.waiters.has(hash)) return;
    try {
      const blob = await requestBlob(mediaPath(hash), { token: sessionStore.get()?.token, timeoutMs: 30_000 });
      this.known.add(hash);
      await keep(hash, blob).catch(() => {});
      const waiting = this.waiters.get(hash);
      this.waiters.delete(hash);
      if (waiting) {
        const url = this.urlFor(hash, blob);
        waiting.forEach((w) => w.resolve(url));
      }
    } catch (err) {
      if (err instanceof ApiError && (err.status === 401 || err.status === 404)) {
        const waiting = this.waiters.get(hash);
        this.waiters.delete(hash);
        waiting?.forEach((w) => w.reject(err));
        return;
      }
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        if (this.stopped) return;
        if (!this.queue.includes(hash)) this.queue.push(hash);
        this.pump();
      }, RETRY_MS);
      this.timers.add(timer);
    }
  }
}
