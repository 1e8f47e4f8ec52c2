// The student's page on a phone, measured in headless Chromium against a real tavi:
//   1. weight: bytes on the wire (after gzip) for the login page, and for the whole way from the
//      login page to the first question of a 50-question exam; first visit and with a warm cache;
//   2. the time from pressing "Mulai ujian" to the first question on Chromium's "Slow 3G" profile
//      (2 s round trip, 50 KB/s each way), on a plain http:// school address (no service worker);
//   3. the page's memory during the exam: JavaScript heap and DOM nodes after opening it, after
//      answering all 50 questions and after an essay of 5,000 characters.
//
//   TAVI_BINARY=build/bench/tavi node bench/student_page.mjs
//
// Run by hand on a quiet machine; bench/README.md keeps the latest figures.

import assert from 'node:assert/strict';
import { api, openBrowser, PHONE, setupThroughApi, startServer } from '../tests/browser/harness.mjs';
import { trianglePng } from '../tests/browser/student-exam.mjs';

const QUESTIONS = 50;
const SLOW_3G = { offline: false, latency: 2000, downloadThroughput: 50_000, uploadThroughput: 50_000 };

async function ok(server, method, path, token, body) {
  const res = await api(server, method, path, { token, body });
  assert.equal(res.status, 200, `${method} ${path}: ${res.text}`);
  return res.json;
}

// A 50-question exam as a school writes it: 40 single choice (every fourth with a formula, five
// with a picture), 5 short answers and 5 essays; running now in one room for `students`.
async function arrange(server, students) {
  const admin = await setupThroughApi(server);
  const made = await ok(server, 'POST', '/api/panel/admin/staff', admin, { username: 'bu.rina', name: 'Rina', roles: ['guru', 'proktor'] });
  const staff = (await ok(server, 'POST', '/api/panel/login', null, { username: 'bu.rina', password: made.password })).token;
  const images = [];
  for (let i = 0; i < 5; i++) {
    const res = await fetch(`${server.url}/api/panel/guru/media?width=${320 + i}&height=200`, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + staff, 'Content-Type': 'image/png' },
      body: trianglePng(320 + i, 200),
    });
    assert.equal(res.status, 200, await res.clone().text());
    images.push((await res.json()).hash);
  }
  const base = { subject: 'IPA', class_name: 'IX', category: '', format: 'rich', answers: [], rubric: '', max_score: 0 };
  const ids = [];
  for (let i = 1; i <= QUESTIONS; i++) {
    let q;
    if (i <= 40) {
      const formula = i % 4 === 0 ? ` Hitung $\\frac{${i}}{2} + \\sqrt{${i * i}}$.` : '';
      q = {
        ...base,
        type: 'single_choice',
        body: `Soal nomor ${i}: bacalah teks berikut dengan teliti sebelum memilih jawaban yang paling tepat.${formula}`,
        image_hash: i <= 5 ? images[i - 1] : '',
        options: ['A', 'B', 'C', 'D', 'E'].map((l, k) => ({ id: 0, body: `Pilihan ${l} untuk soal ${i}`, correct: k === 0 })),
      };
    } else if (i <= 45) {
      q = { ...base, type: 'short_answer', body: `Isian singkat nomor ${i}.`, options: [], answers: ['jawab'] };
    } else {
      q = { ...base, type: 'essay', body: `Uraian nomor ${i}: jelaskan pendapatmu.`, options: [], max_score: 5 };
    }
    ids.push((await ok(server, 'POST', '/api/panel/guru/questions', staff, q)).id);
  }
  const pkg = (await ok(server, 'POST', '/api/panel/guru/packages', staff, { name: 'Paket 50', subject: 'IPA', class_name: 'IX', items: ids.map((question_id) => ({ question_id, points: 1 })) })).id;
  const room = (await ok(server, 'POST', '/api/panel/admin/rooms', admin, { name: 'Lab 1' })).id;
  for (const s of students) {
    const res = await ok(server, 'POST', '/api/panel/admin/students', admin, { ...s, class_name: 'IX-1', room: 'Lab 1' });
    s.password = res.password || s.password;
  }
  const now = Date.now();
  await ok(server, 'POST', '/api/panel/admin/exams', admin, {
    title: 'PAS IPA IX',
    subject: 'IPA',
    duration_minutes: 120,
    package_id: pkg,
    shuffle_questions: true,
    shuffle_options: true,
    classes: ['IX-1'],
    lock_after_seconds: 60,
    starts_at: now - 3600_000,
    ends_at: now + 3 * 3600_000,
    rooms: [{ room_id: room, proctor: 'bu.rina' }],
  });
  const rooms = await ok(server, 'POST', `/api/panel/proktor/rooms/${room}/open`, staff);
  return rooms.rooms.find((r) => r.id === room).token;
}

// Bytes on the wire of every response the page receives while `run` runs (headers included,
// bodies as sent: gzipped where the server gzips).
async function wire(page, run) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  let requests = 0;
  let fromCache = 0;
  const urls = new Map();
  const each = [];
  cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, new URL(e.response.url).pathname));
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength;
    requests++;
    each.push([urls.get(e.requestId) ?? '?', e.encodedDataLength]);
  });
  cdp.on('Network.requestServedFromCache', () => fromCache++);
  await run();
  await cdp.detach();
  return { bytes, requests, fromCache, each };
}

async function login(page, url, student) {
  await page.goto(url + '/');
  await page.getByLabel('Nomor peserta').fill(student.participant_no);
  await page.getByLabel('Password', { exact: true }).fill(student.password);
  await page.getByRole('button', { name: 'Masuk' }).click();
  await page.getByLabel('Token').waitFor({ timeout: 60_000 });
}

async function start(page, token) {
  await page.getByLabel('Token').fill(token);
  await page.getByRole('button', { name: 'Mulai ujian' }).click();
  await page.getByRole('article', { name: 'Soal nomor 1' }).waitFor({ timeout: 120_000 });
}

// Waits until the device database holds `n` images (a plain http:// address keeps them there).
async function imagesStored(page, n) {
  const count = () =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          const open = indexedDB.open('tavi-siswa');
          open.onsuccess = () => {
            const db = open.result;
            const req = db.transaction('images').objectStore('images').count();
            req.onsuccess = () => {
              db.close();
              resolve(req.result);
            };
          };
        }),
    );
  const until = Date.now() + 60_000;
  while ((await count()) < n) {
    if (Date.now() > until) throw new Error(`fewer than ${n} images stored after 60 s`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function memory(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heapMB: m.JSHeapUsedSize / 1048576, totalMB: m.JSHeapTotalSize / 1048576, nodes: m.Nodes };
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

const server = await startServer();
try {
  const students = [1, 2, 3].map((i) => ({ participant_no: `2025-00${i}`, name: `Siswa ${i}`, password: '' }));
  const token = await arrange(server, students);
  const rows = [];

  // 1. Weight, on a plain http:// address as a school's is: no service worker, so every byte goes
  // through the page (on a secure address the worker's own downloads would not be counted here).
  const host = 'sekolah.test';
  const plain = server.url.replace('127.0.0.1', host);
  {
    const browser = await openBrowser({ host });
    const page = await browser.page(PHONE);
    const loginPage = await wire(page, async () => {
      await page.goto(plain + '/');
      await page.getByLabel('Nomor peserta').waitFor();
      await page.waitForLoadState('networkidle');
    });
    const toQuestion = await wire(page, async () => {
      await page.getByLabel('Nomor peserta').fill(students[0].participant_no);
      await page.getByLabel('Password', { exact: true }).fill(students[0].password);
      await page.getByRole('button', { name: 'Masuk' }).click();
      await page.getByLabel('Token').waitFor();
      await start(page, token);
      await imagesStored(page, 5);
    });
    const warm = await wire(page, async () => {
      await page.reload();
      await page.getByRole('article', { name: 'Soal nomor 1' }).waitFor();
      await page.getByTestId('pending').waitFor();
      await new Promise((r) => setTimeout(r, 2000));
    });
    rows.push(['login page, first visit', loginPage]);
    rows.push(['login → waiting room → first question, first visit (paper, answers, images included)', toQuestion]);
    rows.push(['reload of the exam with a warm cache', warm]);
    await browser.close();
  }

  // 2. Token to first question on Slow 3G, on the plain http:// address.
  const slow = [];
  for (const [i, student] of [students[1], students[2]].entries()) {
    const browser = await openBrowser({ host });
    const page = await browser.page(PHONE);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    if (i === 1) await cdp.send('Network.emulateNetworkConditions', SLOW_3G);
    await login(page, plain, student);
    await cdp.send('Network.emulateNetworkConditions', SLOW_3G);
    const t0 = Date.now();
    await start(page, token);
    slow.push({ fastLogin: i === 0, ms: Date.now() - t0 });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

    if (i === 1) {
      // 3. Memory through the exam.
      const mem = [['exam opened', await memory(page)]];
      const nav = page.getByRole('navigation', { name: 'Daftar soal' });
      for (let n = 1; n <= QUESTIONS; n++) {
        const q = page.getByRole('article', { name: `Soal nomor ${n}` });
        await q.waitFor();
        if ((await q.getByRole('radio').count()) > 0) await q.getByRole('radio').nth(n % 4).check();
        else await q.getByRole('textbox').fill(`jawaban ${n}`);
        if (n < QUESTIONS) await page.getByRole('button', { name: 'Berikutnya ›' }).click();
      }
      await page.getByTestId('pending').filter({ hasText: 'Semua jawaban terkirim' }).waitFor({ timeout: 60_000 });
      mem.push(['all 50 answered and sent', await memory(page)]);
      const essay = page.getByRole('article', { name: `Soal nomor ${QUESTIONS}` }).getByRole('textbox');
      if (await essay.count()) {
        await essay.fill('Fotosintesis adalah proses tumbuhan membuat makanan. '.repeat(95));
        await page.getByTestId('pending').filter({ hasText: 'Semua jawaban terkirim' }).waitFor({ timeout: 60_000 });
      }
      if (!(await nav.isVisible())) await page.getByRole('button', { name: /▦/ }).click();
      mem.push(['after a 5,000-character essay, navigator open', await memory(page)]);
      console.log('\n| page memory (50-question exam) | JS heap used | JS heap total | DOM nodes |\n|---|---:|---:|---:|');
      for (const [what, m] of mem) console.log(`| ${what} | ${m.heapMB.toFixed(1)} MB | ${m.totalMB.toFixed(1)} MB | ${m.nodes} |`);
    }
    await browser.close();
  }

  console.log('\n| student page, bytes on the wire | bytes | responses | from the browser cache |\n|---|---:|---:|---:|');
  for (const [what, w] of rows) console.log(`| ${what} | ${kb(w.bytes)} | ${w.requests} | ${w.fromCache} |`);
  for (const [what, w] of rows) {
    console.log(`\n${what}:`);
    for (const [path, n] of w.each.sort((a, b) => b[1] - a[1])) console.log(`  ${kb(n).padStart(10)}  ${path}`);
  }
  console.log('\n| token → first question, Slow 3G (2 s RTT, 50 KB/s), http://sekolah.test | time |\n|---|---:|');
  for (const s of slow) console.log(`| ${s.fastLogin ? 'app already loaded (login on a fast network)' : 'whole visit on Slow 3G'} | ${(s.ms / 1000).toFixed(1)} s |`);
} finally {
  await server.stop();
}
