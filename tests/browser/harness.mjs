// Runs the browser tests against a real tavi: the binary named by TAVI_BINARY, on a free loopback
// port, with a fresh data folder; pages open in Debian's Chromium through playwright-core (taken
// from web/node_modules, so `npm ci` in web/ is all the tests need).
//
//   TAVI_BINARY=build/release/tavi node --test tests/browser/
//
// With TAVI_SCREENSHOTS=1, screenshots of every page, at phone and desktop width, land in
// tests/browser/screenshots/ (the suite's own run takes none: they are for a person to look at).

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, '../../web/package.json'));
const { chromium } = require('playwright-core');

export const PHONE = { width: 360, height: 740 };
export const DESKTOP = { width: 1280, height: 800 };
const SCREENSHOTS = join(here, 'screenshots');

function freePort() {
  return new Promise((resolvePort, reject) => {
    const probe = createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A wait that does not keep the process alive once everything else is done.
const idle = (ms) => new Promise((r) => setTimeout(r, ms).unref());

// Starts tavi and waits until GET /api/health answers. stop() ends it and removes its data;
// down() and up() stop and start the same server on the same address and data (a reload while
// the server is away, a restart).
export async function startServer() {
  const binary = process.env.TAVI_BINARY;
  if (!binary) throw new Error('TAVI_BINARY is not set: point it at a built tavi executable');
  const port = await freePort();
  const dataDir = mkdtempSync(join(tmpdir(), 'tavi-browser-'));
  const url = `http://127.0.0.1:${port}`;
  let child = null;
  let exited = null;
  let output = '';

  async function up() {
    if (child && !exited) return;
    child = spawn(resolve(binary), ['-addr', `127.0.0.1:${port}`, '-data', dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    exited = null;
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (code, signal) => (exited = { code, signal }));
    // Startup applies the migrations and computes a bcrypt hash; allow it half a minute.
    for (let i = 0; ; i++) {
      if (exited) throw new Error(`tavi exited during start (${JSON.stringify(exited)}):\n${output}`);
      try {
        if ((await fetch(url + '/api/health')).ok) return;
      } catch {
        // not listening yet
      }
      if (i >= 300) {
        child.kill('SIGKILL');
        throw new Error(`tavi did not answer /api/health:\n${output}`);
      }
      await sleep(100);
    }
  }

  async function down() {
    if (!child || exited) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([gone, idle(15000)]);
    if (!exited) {
      child.kill('SIGKILL');
      await gone;
    }
  }

  await up();
  return {
    url,
    port,
    dataDir,
    output: () => output,
    up,
    down,
    async stop() {
      await down();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// One JSON request to the server, for arranging state the test is not about.
export async function api(server, method, path, { body, token } = {}) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await fetch(server.url + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: res.status, json, text };
}

// A browser with its own fresh profile; close() removes the profile. `host` maps a made-up name to
// the loopback address, which makes http://<host>:<port> an ordinary, non-secure origin (as a
// school's http://192.168.1.10:8080 is); Chromium must not upgrade it to https on its own.
export async function openBrowser({ host } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tavi-chromium-'));
  const args = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable',
  ];
  if (host) args.push(`--host-resolver-rules=MAP ${host} 127.0.0.1`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: DESKTOP,
    locale: 'id-ID',
  });
  // Anything the pages try to load from outside the server is a fault: schools run on a closed LAN.
  const outside = [];
  const allowed = ['127.0.0.1', 'localhost', host].filter(Boolean);
  context.on('request', (req) => {
    const u = new URL(req.url());
    if (!allowed.includes(u.hostname) && !['data:', 'blob:'].includes(u.protocol)) outside.push(req.url());
  });
  const errors = [];
  context.on('weberror', (e) => errors.push(String(e.error())));
  return {
    context,
    outside,
    errors,
    async page(viewport = DESKTOP) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Screenshots of the current page at phone and desktop width, for a person to look at; only
// with TAVI_SCREENSHOTS=1.
export async function snap(page, name) {
  if (process.env.TAVI_SCREENSHOTS !== '1') return;
  mkdirSync(SCREENSHOTS, { recursive: true });
  const original = page.viewportSize();
  // Full-page shots of a scrolled page draw the sticky bar mid-page.
  await page.evaluate(() => window.scrollTo(0, 0));
  for (const [label, size] of [
    ['360', PHONE],
    ['desktop', DESKTOP],
  ]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(SCREENSHOTS, `${name}-${label}.png`), fullPage: true, animations: 'disabled' });
  }
  await page.setViewportSize(original);
}

// Completes the first-run setup through the API and returns the administrator's token.
export async function setupThroughApi(server, admin = { username: 'admin', name: 'Admin Sekolah', password: 'rahasia-123' }) {
  const res = await api(server, 'POST', '/api/setup', {
    body: {
      school_name: 'SMA Negeri 1 Contoh',
      mode: 'lan',
      server_url: 'http://192.168.1.10',
      zone: 'WIB',
      admin_username: admin.username,
      admin_name: admin.name,
      admin_password: admin.password,
    },
  });
  if (res.status !== 200) throw new Error(`setup failed: ${res.status} ${res.text}`);
  return res.json.token;
}

// The page redraws after its requests answer: an assertion about what it shows is retried until it
// holds or five seconds have passed.
// A staff member logs in through the panel's own form and reaches the home page.
export async function staffLogin(page, url, username, password) {
  await page.goto(url + '/panel/login');
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Masuk' }).click();
  await page.getByRole('heading', { name: /^Halo, / }).waitFor();
}

export async function soon(check) {
  for (let start = Date.now(); ; ) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() - start > 5000) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
