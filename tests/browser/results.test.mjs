// Marks on screen: a student sits an exam of five shuffled questions through the API, then the
// administrator opens the exam's results from the schedule, sees the score and the ticks, opens the
// attempt in the order the student saw it (formulas rendered), and finds the same score in the
// class ledger. Screenshots at phone and desktop width, and the printable results table.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, soon, startServer } from './harness.mjs';

const ADMIN = { username: 'admin', password: 'rahasia-123' };
const TITLE = 'PTS Sains X';
// A white picture of one pixel.
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const SCREENSHOTS = join(dirname(fileURLToPath(import.meta.url)), 'screenshots');

describe('exam results, attempt detail and ledger', () => {
  let server;
  let browser;
  let paperOrder; // the bank numbers (exam positions) in the order the student's paper showed
  let score;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    const adminToken = await setupThroughApi(server);
    const post = async (token, path, body) => {
      const res = await api(server, 'POST', path, { token, body });
      assert.equal(res.status, 200, `${path}: ${res.text}`);
      return res.json;
    };

    const guru = await post(adminToken, '/api/panel/admin/staff', { username: 'bu.sari', name: 'Sari Wulandari', roles: ['guru'] });
    const { token: guruToken } = await post(null, '/api/panel/login', { username: 'bu.sari', password: guru.password });
    const proctor = await post(adminToken, '/api/panel/admin/staff', { username: 'bu.rina', name: 'Rina Pengawas', roles: ['proktor'] });
    const { token: proctorToken } = await post(null, '/api/panel/login', { username: 'bu.rina', password: proctor.password });

    // A picture for one question: the administrator, who is no teacher, must still see it.
    const upload = await fetch(server.url + '/api/panel/guru/media?width=1&height=1', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + guruToken, 'Content-Type': 'image/png' },
      body: Buffer.from(PNG_1x1, 'base64'),
    });
    assert.equal(upload.status, 200, await upload.clone().text());
    const picture = (await upload.json()).hash;
    const common = { format: 'plain', subject: 'IPA', class_name: 'X', category: '' };
    const questions = [
      { type: 'single_choice', body: 'Nilai dari $2^3$ adalah …', options: [['8', true], ['6', false], ['9', false]] },
      { type: 'multiple_choice', body: 'Pilih semua bilangan prima.', options: [['2', true], ['4', false], ['5', true]] },
      { type: 'true_false', body: 'Air mendidih pada 100 °C di permukaan laut.', options: [['Benar', true], ['Salah', false]], image_hash: picture },
      { type: 'short_answer', body: 'Ibu kota Indonesia adalah …', options: [], answers: ['Jakarta'], ignore_case: true, ignore_spaces: true },
      { type: 'essay', body: 'Jelaskan proses fotosintesis.', options: [], max_score: 5 },
    ];
    const items = [];
    for (const q of questions) {
      const created = await post(guruToken, '/api/panel/guru/questions', {
        ...common,
        ...q,
        options: q.options.map(([body, correct]) => ({ id: 0, body, correct })),
      });
      items.push({ question_id: created.id, points: q.type === 'essay' ? 5 : 1 });
    }
    const pkg = await post(guruToken, '/api/panel/guru/packages', { name: 'Paket PTS Sains', subject: 'IPA', class_name: 'X', items });

    await post(adminToken, '/api/panel/admin/rooms', { name: 'Lab 1' });
    const rooms = (await api(server, 'GET', '/api/panel/admin/rooms', { token: adminToken })).json.rooms;
    const lab = rooms.find((r) => r.name === 'Lab 1');
    const ani = await post(adminToken, '/api/panel/admin/students', { participant_no: '2024-001', name: 'Ani Lestari', class_name: 'X-1', room: 'Lab 1', password: '' });
    await post(adminToken, '/api/panel/admin/students', { participant_no: '2024-002', name: 'Budi Santoso', class_name: 'X-1', room: 'Lab 1', password: '' });

    const now = Date.now();
    const exam = await post(adminToken, '/api/panel/admin/exams', {
      title: TITLE,
      subject: 'IPA',
      duration_minutes: 60,
      package_id: pkg.id,
      shuffle_questions: true,
      shuffle_options: true,
      classes: ['X-1'],
      starts_at: now - 10 * 60_000,
      ends_at: now + 2 * 3_600_000,
      rooms: [{ room_id: lab.id, proctor: 'bu.rina' }],
    });
    const opened = await post(proctorToken, `/api/panel/proktor/rooms/${lab.id}/open`, {});
    const roomToken = opened.rooms.find((r) => r.id === lab.id).token;

    // The student's side, as the exam page would send it.
    const { token: studentToken } = await post(null, '/api/student/login', { participant_no: '2024-001', password: ani.password });
    const start = await post(studentToken, '/api/student/attempt/start', { token: roomToken, exam_id: exam.id });
    const attemptId = start.attempt.id;
    const paper = (await api(server, 'GET', `/api/student/attempt/${attemptId}/paper`, { token: studentToken })).json;
    const position = new Map(items.map((it, i) => [it.question_id, i + 1]));
    paperOrder = paper.questions.map((q) => position.get(q.id));
    const byBank = new Map(paper.questions.map((q) => [position.get(q.id), q]));
    const optionId = (bank, body) => byBank.get(bank).options.find((o) => o.body === body).id;
    const answers = [
      { question_id: byBank.get(1).id, value: optionId(1, '8') }, // right
      { question_id: byBank.get(2).id, value: [optionId(2, '2'), optionId(2, '4')] }, // wrong
      { question_id: byBank.get(3).id, value: optionId(3, 'Benar') }, // right
      { question_id: byBank.get(4).id, value: ' jakarta ' }, // right
      { question_id: byBank.get(5).id, value: 'Tumbuhan mengubah cahaya menjadi gula.' }, // waits for a teacher
    ].map((a, i) => ({ ...a, flagged: false, client_seq: i + 1 }));
    await post(studentToken, `/api/student/attempt/${attemptId}/answers`, { answers });
    await post(studentToken, `/api/student/attempt/${attemptId}/finish`, { last_client_seq: answers.length });
    // 3 of 9 points: single choice, true/false and the short answer; the essay counts 0 for now.
    score = '33,33';
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function login(page) {
    await page.goto(server.url + '/panel/login');
    await page.getByLabel('Username').fill(ADMIN.username);
    await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('heading', { name: /^Halo, / }).waitFor();
  }

  test('results with ticks, the attempt in the student order, and the same score in the ledger', async () => {
    const page = await browser.page();
    await login(page);

    // From the schedule to the exam's results.
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Jadwal ujian' }).click();
    await page.getByRole('link', { name: `Hasil ${TITLE}` }).click();
    await page.getByRole('heading', { name: `Hasil ${TITLE}` }).waitFor();
    const summary = page.getByRole('definition').first();
    await soon(async () => assert.match(await summary.innerText(), /^1\s+dari 2$/));
    const ani = page.locator('tr[data-participant="2024-001"]');
    const budi = page.locator('tr[data-participant="2024-002"]');
    assert.equal((await ani.locator('.score-cell').innerText()).trim(), score);
    assert.match(await ani.innerText(), /Sementara · 1 esai/);
    assert.match(await budi.innerText(), /Belum mulai/);

    // Every answer with its tick or cross, in the exam's order.
    await page.getByLabel('Tampilkan semua jawaban').check();
    const answers = await ani.locator('td.answer-col').allInnerTexts();
    assert.deepEqual(
      answers.map((t) => t.trim()),
      ['A ✓', 'A, B ✗', 'Benar ✓', 'jakarta ✓', 'Tumbuhan mengubah cahaya menjadi gula. (belum dikoreksi)'],
    );
    assert.equal(await ani.locator('.mark-ok').count(), 3);
    assert.equal(await ani.locator('.mark-wrong').count(), 1);
    await snap(page, 'results-exam');

    // The printable table: no menu, no filters, still a table.
    await page.emulateMedia({ media: 'print' });
    assert.equal(await page.locator('.sidenav').isVisible(), false);
    assert.equal(await page.locator('.results-controls').isVisible(), false);
    assert.equal(await page.locator('.results-table thead').isVisible(), true);
    mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOTS, 'results-print.png'), fullPage: true });
    await page.emulateMedia({ media: 'screen' });

    // Sorting by score puts Ani first; filtering by her class keeps both.
    await page.getByLabel('Urutkan').selectOption('nilai');
    assert.equal(await page.locator('tbody tr').first().getAttribute('data-participant'), '2024-001');
    await page.getByLabel('Kelas', { exact: true }).selectOption('X-1');
    assert.equal(await page.locator('tbody tr').count(), 2);

    // The attempt in detail, in the order of the student's paper.
    await page.getByRole('link', { name: 'Rincian Ani Lestari' }).click();
    await page.getByRole('heading', { name: 'Ani Lestari' }).waitFor();
    const items = page.getByRole('list', { name: 'Soal dan jawaban' }).locator('li.detail-item');
    await soon(async () => assert.equal(await items.count(), 5));
    const banks = await items.evaluateAll((els) => els.map((e) => Number(e.dataset.bank)));
    assert.deepEqual(banks, paperOrder);
    // (The attempt's seed is random: one paper in 120 keeps the bank's order, and then this check
    // cannot tell the two orders apart; it must not fail for it.)
    const first = page.getByRole('listitem', { name: 'Soal nomor 1' });
    assert.match(await first.innerText(), /^Soal 1/);
    const formula = page.locator(`li.detail-item[data-bank="1"]`);
    assert.equal(await formula.locator('.katex').count() > 0, true, 'the formula is rendered');
    assert.match(await formula.locator('[data-field="answer"]').innerText(), /^[A-C]\. 8$/);
    const pictured = page.locator('li.detail-item[data-bank="3"] img.mk-img');
    await soon(async () => assert.equal(await pictured.evaluate((img) => img.src.startsWith('blob:') && img.complete && img.naturalWidth), 1));
    const essay = page.locator('li.detail-item[data-bank="5"]');
    assert.match(await essay.innerText(), /belum dinilai \/ 5/);
    assert.match(await essay.locator('[data-field="key"]').innerText(), /dikoreksi guru/);
    await snap(page, 'results-detail');

    // The class ledger shows the same score, marked provisional, and opens the same attempt.
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Leger nilai' }).click();
    await page.getByRole('heading', { name: 'Leger nilai' }).waitFor();
    await page.getByLabel('Kelas').selectOption('X-1');
    const cell = page.getByRole('link', { name: `Ani Lestari, ${TITLE}: ${score}, sementara` });
    await cell.waitFor();
    assert.equal((await cell.innerText()).trim(), `${score}*`);
    assert.match(await page.locator('tr[data-participant="2024-002"]').innerText(), /belum/);
    await snap(page, 'results-ledger');
    await cell.click();
    await page.getByRole('heading', { name: 'Ani Lestari' }).waitFor();
    await page.getByRole('link', { name: '← Kembali' }).click();
    await page.getByRole('link', { name: `Ani Lestari, ${TITLE}: ${score}, sementara` }).waitFor();

    // At phone width the results table becomes cards and nothing runs off the screen.
    const phone = await browser.page(PHONE);
    await phone.goto(page.url().replace(/\/panel\/leger.*/, '/panel/ujian'));
    await phone.getByRole('link', { name: `Hasil ${TITLE}` }).click();
    await phone.getByRole('heading', { name: `Hasil ${TITLE}` }).waitFor();
    await phone.locator('tr[data-participant="2024-001"]').waitFor();
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);

    assert.deepEqual(browser.errors, []);
    assert.deepEqual(browser.outside, []);
  });
});
