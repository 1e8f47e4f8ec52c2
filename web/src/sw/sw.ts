// Service worker of the student app. It keeps the student pages on the device so that an exam page
// can be reopened while the server is unreachable. Pages go to the network first and fall back to
// the stored copy; hashed assets never change, so they come from the cache. Nothing under /api/
// and nothing of the staff panel passes through here.

declare const self: ServiceWorkerGlobalScope;
// Replaced at build time with the build fingerprint and the files to keep.
declare const __TAVI_SW__: { build: string; precache: string[] };

const manifest = __TAVI_SW__;
const APP_CACHE = 'tavi-app-' + manifest.build;
const APP_PREFIX = 'tavi-app-';

async function precache(): Promise<void> {
  const cache = await caches.open(APP_CACHE);
  const pages = manifest.precache.filter((path) => !path.startsWith('/assets/'));
  await cache.addAll(manifest.precache.filter((path) => path.startsWith('/assets/')));
  // Before the first-run setup "/" redirects to the panel; that answer is not the student page.
  for (const path of pages) {
    const response = await fetch(path, { cache: 'no-cache' });
    if (response.ok && !response.redirected) await cache.put(path, response);
  }
}

self.addEventListener('install', (event) => {
  event.waitUntil(precache());
});

self.addEventListener('activate', (event) => {
  // Older builds' files go; the image cache of the exam ("tavi-media-v1") stays.
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(
          names
            .filter((name) => name.startsWith(APP_PREFIX) && name !== APP_CACHE)
            .map((name) => caches.delete(name)),
        ),
      )
      .then(() => self.clients.claim()),
  );
});

function isPanel(path: string): boolean {
  return path === '/panel.html' || path === '/panel' || path.startsWith('/panel/');
}

// Every client-side route of the student app is the same page as "/". (The server redirects
// "/index.html" to "/", and a redirected response may not answer a navigation.)
function pageKey(request: Request): string {
  const path = new URL(request.url).pathname;
  return path.endsWith('.html') && path !== '/index.html' ? path : '/';
}

async function networkFirst(request: Request): Promise<Response> {
  const cache = await caches.open(APP_CACHE);
  try {
    const response = await fetch(request);
    const html = (response.headers.get('Content-Type') ?? '').startsWith('text/html');
    if (response.ok && response.type === 'basic' && !response.redirected && html) {
      await cache.put(pageKey(request), response.clone());
    }
    return response;
  } catch (err) {
    const stored = (await cache.match(pageKey(request))) ?? (await cache.match('/'));
    if (stored) return stored;
    throw err;
  }
}

async function cacheFirst(request: Request, clientId: string): Promise<Response> {
  // The panel's own requests pass untouched, even for assets it shares with the student app.
  const client = clientId ? await self.clients.get(clientId) : undefined;
  if (client && isPanel(new URL(client.url).pathname)) return fetch(request);
  const cache = await caches.open(APP_CACHE);
  const stored = await cache.match(request);
  if (stored) return stored;
  const response = await fetch(request);
  if (response.ok) await cache.put(request, response.clone());
  return response;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  const path = url.pathname;
  if (path.startsWith('/api/') || isPanel(path)) return;

  if (request.mode === 'navigate') {
    event.respondWith(networkFirst(request));
  } else if (path.startsWith('/assets/')) {
    event.respondWith(cacheFirst(request, event.clientId));
  }
});

// A module, so that the declaration of self above stays local to this file.
export {};
