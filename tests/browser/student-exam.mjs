// What the student exam tests share: a tavi that can be stopped and started again on the same port
// with the same data (the browser's origin must not change), a browser that may reach it under a
// made-up host name (a plain http:// origin that is not secure, as a school's 192.168.x.y is), and
// one exam arranged through the panel API: a room, its proctor, students, five questions of every
// type (one with a formula and a picture), a package and a running session.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';
import { deflateSync } from 'node:zlib';
import { api, openBrowser, setupThroughApi, startServer } from './harness.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A tavi whose process can go away and come back on the same address and data.
export const startTavi = startServer;

// A query on the server's database, for what the panel of this build cannot do yet (a proctor's
// reset) and for reading what the server holds.
export function sql(server, statement) {
  return execFileSync('sqlite3', ['-json', '-cmd', '.timeout 10000', join(server.dataDir, 'tavi.db'), statement], { encoding: 'utf8' });
}

export function rows(server, statement) {
  const out = sql(server, statement).trim();
  return out ? JSON.parse(out) : [];
}

// Chromium with its own profile (see openBrowser).
export const launch = (options) => openBrowser(options);

// The life of a student test file: one server with its exam arranged for every test, and a fresh
// browser (a device of its own) per test; what the pages loaded from outside or threw is kept for
// the file's last check. The tests read s.server, s.exam and s.browser.
export function studentSuite(arrangement) {
  const s = { server: null, exam: null, browser: null, outside: [], errors: [] };
  before(async () => {
    s.server = await startTavi();
    s.exam = await arrangeExam(s.server, arrangement);
  });
  beforeEach(async () => {
    s.browser = await launch();
  });
  afterEach(async () => {
    s.outside.push(...s.browser.outside);
    s.errors.push(...s.browser.errors);
    await s.browser.close();
  });
  after(async () => {
    await s.server?.stop();
  });
  return s;
}

// ---- A small PNG, drawn here so the test needs no image files ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// A right triangle on a light background.
export function trianglePng(width = 160, height = 100) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const inside = x < (y * width) / height;
      const p = row + 1 + x * 3;
      raw[p] = inside ? 15 : 235;
      raw[p + 1] = inside ? 95 : 240;
      raw[p + 2] = inside ? 140 : 245;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- The exam ----

export const PROCTOR = { username: 'bu.rina', password: '' };

async function ok(server, method, path, token, body) {
  const res = await api(server, method, path, { token, body });
  assert.equal(res.status, 200, `${method} ${path}: ${res.text}`);
  return res.json;
}

// An exam running now in room "Lab 1" for the class "XI-1", with the given students. Returns the
// tokens and ids the tests need. Questions stay in their order (no shuffling), so question k of
// the paper is QUESTIONS[k].
export async function arrangeExam(server, { students, lockSeconds = 5, durationMinutes = 90 }) {
  const admin = await setupThroughApi(server);
  const made = await ok(server, 'POST', '/api/panel/admin/staff', admin, {
    username: PROCTOR.username,
    name: 'Rina Pengawas',
    roles: ['guru', 'proktor'],
  });
  const staff = (await ok(server, 'POST', '/api/panel/login', null, { username: PROCTOR.username, password: made.password })).token;

  const png = trianglePng();
  const upload = await fetch(`${server.url}/api/panel/guru/media?width=160&height=100`, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + staff, 'Content-Type': 'image/png' },
    body: png,
  });
  assert.equal(upload.status, 200, await upload.clone().text());
  const image = (await upload.json()).hash;

  const base = { subject: 'Matematika', class_name: 'XI', category: '', format: 'plain', answers: [], rubric: '', max_score: 0 };
  const questions = [
    {
      ...base,
      type: 'single_choice',
      format: 'rich',
      body: 'Perhatikan segitiga siku-siku pada gambar. Jika alasnya $a = 3$ dan tingginya $t = 4$, berapakah sisi miringnya, $\\sqrt{a^2 + t^2}$?',
      image_hash: image,
      options: [
        { id: 0, body: '$5$', correct: true },
        { id: 0, body: '$6$', correct: false },
        { id: 0, body: '$7$', correct: false },
        { id: 0, body: '$\\sqrt{7}$', correct: false },
      ],
    },
    {
      ...base,
      type: 'multiple_choice',
      body: 'Manakah yang merupakan bilangan prima?',
      options: [
        { id: 0, body: '2', correct: true },
        { id: 0, body: '4', correct: false },
        { id: 0, body: '5', correct: true },
      ],
    },
    { ...base, type: 'true_false', body: 'Jumlah sudut dalam segitiga adalah 180 derajat.', options: [{ id: 0, body: 'Benar', correct: true }, { id: 0, body: 'Salah', correct: false }] },
    { ...base, type: 'short_answer', body: 'Ibu kota Indonesia adalah …', answers: ['Jakarta'] },
    { ...base, type: 'essay', body: 'Jelaskan <b>cara</b> menghitung luas lingkaran.', max_score: 10 },
  ];
  const ids = [];
  for (const q of questions) ids.push((await ok(server, 'POST', '/api/panel/guru/questions', staff, q)).id);
  const pkg = (
    await ok(server, 'POST', '/api/panel/guru/packages', staff, {
      name: 'Paket Matematika XI',
      subject: 'Matematika',
      class_name: 'XI',
      items: ids.map((question_id) => ({ question_id, points: 1 })),
    })
  ).id;

  const room = (await ok(server, 'POST', '/api/panel/admin/rooms', admin, { name: 'Lab 1' })).id;
  for (const s of students) {
    const res = await ok(server, 'POST', '/api/panel/admin/students', admin, { ...s, class_name: 'XI-1', room: 'Lab 1' });
    s.password = res.password || s.password;
  }
  const now = Date.now();
  const exam = (
    await ok(server, 'POST', '/api/panel/admin/exams', admin, {
      title: 'Ulangan Matematika XI',
      subject: 'Matematika',
      duration_minutes: durationMinutes,
      package_id: pkg,
      shuffle_questions: false,
      shuffle_options: false,
      classes: ['XI-1'],
      lock_after_seconds: lockSeconds,
      starts_at: now - 3600_000,
      ends_at: now + 3 * 3600_000,
      rooms: [{ room_id: room, proctor: PROCTOR.username }],
    })
  ).id;
  const rooms = await ok(server, 'POST', `/api/panel/proktor/rooms/${room}/open`, staff);
  const token = rooms.rooms.find((r) => r.id === room).token;
  assert.match(token, /^[A-Z2-9]{6}$/);
  return { admin, staff, proctorPassword: made.password, image, ids, exam, room, token };
}

// The official answers of a student's attempt, by question id.
export function official(server, participantNo) {
  const list = rows(
    server,
    `SELECT a.question_id, a.value, a.flagged, a.client_seq, a.server_seq FROM answers a
       JOIN attempts t ON t.id = a.attempt_id JOIN students s ON s.id = t.student_id
      WHERE s.participant_no = '${participantNo}' ORDER BY a.question_id`,
  );
  return Object.fromEntries(list.map((r) => [r.question_id, { ...r, value: JSON.parse(r.value) }]));
}

// ---- The student's side ----

export async function login(page, url, student) {
  await page.goto(url + '/');
  await page.getByLabel('Nomor peserta').fill(student.participant_no);
  await page.getByLabel('Password', { exact: true }).fill(student.password);
  await page.getByRole('button', { name: 'Masuk' }).click();
  // The waiting room, or straight into the exam when an attempt already runs (a new device after
  // a reset): the waiting room may show for a moment only.
  await page.getByTestId('student-name').or(page.getByRole('timer')).first().waitFor();
}

export async function startExam(page, token) {
  await page.getByLabel('Token').fill(token.toLowerCase());
  await page.getByRole('button', { name: 'Mulai ujian' }).click();
  await page.getByRole('timer').waitFor();
}

export const pendingText = (page) => page.getByTestId('pending').textContent();

// Waits until the exam screen reports every answer as sent.
export async function allSent(page, timeout = 20000) {
  await page.getByTestId('pending').filter({ hasText: 'Semua jawaban terkirim' }).waitFor({ timeout });
}

// Opens question n (1-based) through the navigator.
export async function openQuestion(page, n) {
  const nav = page.getByRole('navigation', { name: 'Daftar soal' });
  if (!(await nav.isVisible())) await page.getByRole('button', { name: /▦/ }).click();
  await nav.getByRole('button', { name: new RegExp(`^Soal ${n},`) }).click();
  await page.getByRole('article', { name: `Soal nomor ${n}` }).waitFor();
}

// The student leaves the page and comes back after `ms`: the page is told it is hidden, as a
// browser tells it when another app or tab comes to the front.
export async function leavePage(page, ms) {
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await sleep(ms);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    Object.defineProperty(document, 'hidden', { value: false, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

// Everything the device database holds for an attempt.
export function deviceAnswers(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('tavi-siswa');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const tx = db.transaction(['answers', 'meta'], 'readonly');
          const answers = tx.objectStore('answers').getAll();
          const meta = tx.objectStore('meta').getAll();
          tx.oncomplete = () => {
            db.close();
            resolve({ answers: answers.result, meta: Object.fromEntries(meta.result.map((m) => [m.key, m.value])) });
          };
        };
      }),
  );
}
