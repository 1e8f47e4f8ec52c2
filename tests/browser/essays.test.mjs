// Essay grading in the staff panel: two students finish an exam with one essay question; the
// teacher opens it from the list and grades both answers from the keyboard (score, Enter, next),
// sees refused scores explained next to the field, meets an answer that changed after it was
// opened (a late answer accepted by the proctor) and grades its new text; the administrator's
// results turn from provisional to final. Screenshots at phone and desktop width.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, soon, startServer, staffLogin } from './harness.mjs';

const ADMIN = { username: 'admin', password: 'rahasia-123' };
const TITLE = 'PTS Biologi X';
// Ani's essay looks like markup: it must read as the words she typed.
const ANI_ESSAY = 'Tumbuhan memakai cahaya <b>matahari</b> dan klorofil\nuntuk membuat glukosa.';
const BUDI_ESSAY = 'Fotosintesis terjadi di daun.';
const BUDI_LATE = 'Fotosintesis terjadi di daun, memakai cahaya dan air.';

describe('essay grading', () => {
  let server;
  let browser; // the teacher's
  let guru;
  let examId;
  let budi; // { token, attempt, essay }
  let proctorToken;

  const post = async (token, path, body) => {
    const res = await api(server, 'POST', path, { token, body });
    assert.equal(res.status, 200, `${path}: ${res.text}`);
    return res.json;
  };

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    const adminToken = await setupThroughApi(server);

    guru = await post(adminToken, '/api/panel/admin/staff', { username: 'bu.sari', name: 'Sari Wulandari', roles: ['guru'] });
    const { token: guruToken } = await post(null, '/api/panel/login', { username: 'bu.sari', password: guru.password });
    const proctor = await post(adminToken, '/api/panel/admin/staff', { username: 'bu.rina', name: 'Rina Pengawas', roles: ['proktor'] });
    proctorToken = (await post(null, '/api/panel/login', { username: 'bu.rina', password: proctor.password })).token;

    // A short answer worth 1 and a rich-text essay worth 5.
    const common = { subject: 'Biologi', class_name: 'X', category: '' };
    const short = await post(guruToken, '/api/panel/guru/questions', {
      ...common,
      format: 'plain',
      type: 'short_answer',
      body: 'Organel tempat fotosintesis adalah …',
      options: [],
      answers: ['kloroplas'],
      ignore_case: true,
      ignore_spaces: true,
    });
    const essay = await post(guruToken, '/api/panel/guru/questions', {
      ...common,
      format: 'rich',
      type: 'essay',
      body: 'Jelaskan proses **fotosintesis** dan tuliskan hasilnya, $C_6H_{12}O_6$.',
      options: [],
      rubric: 'Skor penuh bila menyebut cahaya, klorofil, dan glukosa.',
      max_score: 5,
    });
    const pkg = await post(guruToken, '/api/panel/guru/packages', {
      name: 'Paket PTS Biologi',
      subject: 'Biologi',
      class_name: 'X',
      items: [
        { question_id: short.id, points: 1 },
        { question_id: essay.id, points: 5 },
      ],
    });

    await post(adminToken, '/api/panel/admin/rooms', { name: 'Lab 1' });
    const lab = (await api(server, 'GET', '/api/panel/admin/rooms', { token: adminToken })).json.rooms.find((r) => r.name === 'Lab 1');
    const students = {
      '2024-001': await post(adminToken, '/api/panel/admin/students', { participant_no: '2024-001', name: 'Ani Lestari', class_name: 'X-1', room: 'Lab 1', password: '' }),
      '2024-002': await post(adminToken, '/api/panel/admin/students', { participant_no: '2024-002', name: 'Budi Santoso', class_name: 'X-1', room: 'Lab 1', password: '' }),
    };
    const now = Date.now();
    const exam = await post(adminToken, '/api/panel/admin/exams', {
      title: TITLE,
      subject: 'Biologi',
      duration_minutes: 60,
      package_id: pkg.id,
      shuffle_questions: false,
      shuffle_options: false,
      classes: ['X-1'],
      starts_at: now - 10 * 60_000,
      ends_at: now + 2 * 3_600_000,
      rooms: [{ room_id: lab.id, proctor: 'bu.rina' }],
    });
    examId = exam.id;
    const opened = await post(proctorToken, `/api/panel/proktor/rooms/${lab.id}/open`, {});
    const roomToken = opened.rooms.find((r) => r.id === lab.id).token;

    // Each student answers both questions and finishes, as the exam page would send it.
    for (const [no, shortValue, essayValue] of [
      ['2024-001', 'Kloroplas', ANI_ESSAY],
      ['2024-002', 'mitokondria', BUDI_ESSAY],
    ]) {
      const { token } = await post(null, '/api/student/login', { participant_no: no, password: students[no].password });
      const attempt = (await post(token, '/api/student/attempt/start', { token: roomToken, exam_id: examId })).attempt.id;
      const answers = [
        { question_id: short.id, value: shortValue, flagged: false, client_seq: 1 },
        { question_id: essay.id, value: essayValue, flagged: false, client_seq: 2 },
      ];
      await post(token, `/api/student/attempt/${attempt}/answers`, { answers });
      await post(token, `/api/student/attempt/${attempt}/finish`, { last_client_seq: 2 });
      if (no === '2024-002') budi = { token, attempt, essay: essay.id };
    }
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const login = (page, username, password) => staffLogin(page, server.url, username, password);

  // The administrator's results row of a student: its score and status text.
  async function resultRow(page, no) {
    const row = page.locator(`tr[data-participant="${no}"]`);
    await row.waitFor();
    return { score: (await row.locator('.score-cell').innerText()).trim(), text: await row.innerText() };
  }

  test('a teacher grades both essays from the keyboard and the results turn final', async () => {
    // The administrator's view before grading: both scores provisional.
    const adminBrowser = await openBrowser();
    const results = await adminBrowser.page();
    await login(results, ADMIN.username, ADMIN.password);
    await results.goto(`${server.url}/panel/ujian/hasil?id=${examId}`);
    assert.match((await resultRow(results, '2024-001')).text, /Sementara · 1 esai/);
    assert.match((await resultRow(results, '2024-002')).text, /Sementara · 1 esai/);

    // The teacher finds the question in the list, grouped under its exam.
    const page = await browser.page();
    await login(page, 'bu.sari', guru.password);
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Koreksi esai' }).click();
    await page.getByRole('heading', { name: 'Koreksi esai', level: 1 }).waitFor();
    const exam = page.getByRole('region', { name: TITLE });
    await exam.getByText('0 dari 2 dinilai').waitFor();
    assert.match(await exam.locator('.essay-snippet').innerText(), /Jelaskan proses/);
    await snap(page, 'essays-list');
    await exam.getByRole('link', { name: `Mulai menilai: ${TITLE} soal 2` }).click();

    // The question in its own format, the rubric, and the first answer with the score field focused.
    await page.getByRole('heading', { name: `${TITLE} · Soal 2` }).waitFor();
    const body = page.locator('.grading-body');
    await soon(async () => assert.equal(await body.locator('strong').innerText(), 'fotosintesis'));
    assert.ok((await body.locator('.katex').count()) > 0, 'the formula is rendered');
    await page.getByText('Skor penuh bila menyebut cahaya, klorofil, dan glukosa.').waitFor();
    const card = page.locator('article.answer-card');
    const title = card.getByRole('heading', { level: 2 });
    assert.equal(await title.innerText(), 'Jawaban 1 dari 2');
    assert.match(await card.locator('.answer-who').innerText(), /Ani Lestari · Kelas X-1 · 2024-001/);
    const essayText = card.locator('[data-field="essay"]');
    assert.equal(await essayText.innerText(), ANI_ESSAY);
    assert.equal(await essayText.locator('b').count(), 0, "the student's text is never read as HTML");
    const score = page.getByLabel('Nilai (0–5)');
    await soon(async () => assert.equal(await score.evaluate((el) => el === document.activeElement), true));

    // Refused scores: the message stands next to the field and the answer stays open.
    const refused = card.locator('#essay-score-error');
    for (const [typed, message] of [
      ['7', /Nilai harus antara 0 dan skor maksimal soal \(kelipatan 0,5\)/],
      ['2,3', /Nilai harus antara 0 dan skor maksimal soal \(kelipatan 0,5\)/],
      ['dua', /Tulis nilai dengan angka/],
    ]) {
      await page.keyboard.press('Control+A');
      await page.keyboard.type(typed);
      await page.keyboard.press('Enter');
      await soon(async () => assert.match(await refused.innerText(), message));
      assert.equal(await title.innerText(), 'Jawaban 1 dari 2');
      assert.equal(await score.evaluate((el) => el === document.activeElement), true);
    }
    assert.equal(await score.getAttribute('aria-invalid'), 'true');
    await snap(page, 'essays-refused');

    // A half score with a note, saved from the note with Ctrl+Enter; the next answer opens.
    await page.keyboard.press('Control+A');
    await page.keyboard.type('4,5');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Belum menyebut oksigen.');
    await page.keyboard.press('Control+Enter');
    await soon(async () => assert.equal(await title.innerText(), 'Jawaban 2 dari 2'));
    assert.match(await card.locator('.answer-who').innerText(), /Budi Santoso/);
    assert.equal(await score.evaluate((el) => el === document.activeElement), true);
    assert.equal(await score.inputValue(), '');
    await page.getByRole('status').filter({ hasText: 'Jawaban 1 (Ani Lestari) tersimpan: 4,5 dari 5. Nilai ujiannya sekarang 91,67, final.' }).waitFor();
    await page.locator('.grading-facts').getByText('1 dari 2 dinilai').waitFor();

    // Budi's late answer is accepted while his old text is on screen: the score is refused, the new
    // text is shown, and Enter again saves it against the text the teacher now reads.
    const late = await api(server, 'POST', `/api/student/attempt/${budi.attempt}/answers`, {
      token: budi.token,
      body: { answers: [{ question_id: budi.essay, value: BUDI_LATE, flagged: false, client_seq: 3 }] },
    });
    assert.equal(late.status, 200, late.text);
    const waiting = (await api(server, 'GET', '/api/panel/proktor/late', { token: proctorToken })).json.late;
    assert.equal(waiting.length, 1);
    await post(proctorToken, '/api/panel/proktor/late', { action: 'terima', ids: [waiting[0].id] });
    assert.equal(await essayText.innerText(), BUDI_ESSAY);
    await page.keyboard.type('3');
    await page.keyboard.press('Enter');
    await card.getByRole('status').filter({ hasText: /Jawaban siswa ini berubah setelah dibuka.*Jawaban terbaru sudah dimuat di atas\./ }).waitFor();
    await soon(async () => assert.equal(await essayText.innerText(), BUDI_LATE));
    assert.equal(await title.innerText(), 'Jawaban 2 dari 2');
    assert.equal(await score.inputValue(), '3');
    await score.press('Enter');
    await page.getByRole('status').filter({ hasText: 'Semua 2 jawaban soal ini sudah dinilai.' }).waitFor();
    await page.getByRole('status').filter({ hasText: 'Jawaban 2 (Budi Santoso) tersimpan: 3 dari 5. Nilai ujiannya sekarang 50, final.' }).waitFor();
    await page.locator('.grading-facts').getByText('2 dari 2 dinilai').waitFor();
    await snap(page, 'essays-grading');

    // Back to the first answer from the keyboard: its score and note are the saved ones.
    await page.keyboard.press('Alt+ArrowUp');
    await soon(async () => assert.equal(await title.innerText(), 'Jawaban 1 dari 2'));
    await card.getByText('Tersimpan · 4,5 / 5').waitFor();
    assert.equal(await score.inputValue(), '4,5');
    assert.equal(await page.getByLabel('Catatan guru (boleh kosong)').inputValue(), 'Belum menyebut oksigen.');

    // The list shows the question done.
    await page.getByRole('link', { name: '← Koreksi esai' }).click();
    const done = page.getByRole('region', { name: TITLE });
    await done.getByText('2 dari 2 dinilai').waitFor();
    await done.getByRole('link', { name: `Periksa lagi: ${TITLE} soal 2` }).waitFor();

    // The administrator's results read the server again: both scores final.
    await results.reload();
    await soon(async () => {
      const ani = await resultRow(results, '2024-001');
      const budiRow = await resultRow(results, '2024-002');
      assert.equal(ani.score, '91,67');
      assert.equal(budiRow.score, '50');
      assert.doesNotMatch(ani.text + budiRow.text, /Sementara/);
    });
    await adminBrowser.close();

    // At phone width nothing runs off the screen.
    const phone = await browser.page(PHONE);
    await phone.goto(`${server.url}/panel/koreksi/nilai?ujian=${examId}&soal=${budi.essay}`);
    await phone.locator('article.answer-card').waitFor();
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);

    assert.deepEqual(browser.errors, []);
    assert.deepEqual(browser.outside, []);
  });
});
