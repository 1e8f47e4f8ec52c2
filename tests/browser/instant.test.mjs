// A teacher's quiz in her own lesson, against a real server and the real student app: she starts
// an instant exam for her class from the panel, a student starts it with the token shown in large
// type, she gives that student more time from her monitor (the student's timer follows), closes
// the exam and reads the results.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, setupThroughApi, staffLogin, startServer } from './harness.mjs';
import { login, rows } from './student-exam.mjs';

async function ok(server, method, path, token, body) {
  const res = await api(server, method, path, { token, body });
  assert.equal(res.status, 200, `${method} ${path}: ${res.text}`);
  return res.json;
}

// Seconds on the student's timer ("1:29:05" or "29:05").
const timerSeconds = async (page) =>
  (await page.getByRole('timer').textContent())
    .trim()
    .split(':')
    .reduce((s, part) => s * 60 + Number(part), 0);

describe('instant exam', () => {
  let server;
  const teacher = { username: 'bu.sari', password: '' };
  const ani = { participant_no: '3001', name: 'Ani Lestari', password: '' };
  const budi = { participant_no: '3002', name: 'Budi Santoso', password: '' };

  before(async () => {
    server = await startServer();
    const admin = await setupThroughApi(server);
    teacher.password = (await ok(server, 'POST', '/api/panel/admin/staff', admin, { username: teacher.username, name: 'Sari Guru', roles: ['guru'] })).password;
    const staff = (await ok(server, 'POST', '/api/panel/login', null, teacher)).token;
    const base = { subject: 'IPS', class_name: 'VIII', category: '', format: 'plain', answers: [], rubric: '', max_score: 0 };
    const q = await ok(server, 'POST', '/api/panel/guru/questions', staff, {
      ...base,
      type: 'single_choice',
      body: 'Ibu kota Jawa Barat adalah …',
      options: [
        { id: 0, body: 'Bandung', correct: true },
        { id: 0, body: 'Semarang', correct: false },
      ],
    });
    await ok(server, 'POST', '/api/panel/guru/packages', staff, { name: 'Kuis IPS VIII', subject: 'IPS', class_name: 'VIII', items: [{ question_id: q.id, points: 1 }] });
    for (const s of [ani, budi]) {
      s.password = (await ok(server, 'POST', '/api/panel/admin/students', admin, { ...s, class_name: 'VIII-A', room: '' })).password;
    }
  });
  after(async () => {
    await server?.stop();
  });

  test('created, started with its token, extended, closed and read', async () => {
    const teacherBrowser = await openBrowser();
    const studentBrowser = await openBrowser();
    try {
      const panel = await teacherBrowser.page();
      await staffLogin(panel, server.url, teacher.username, teacher.password);
      await panel.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Ujian instan' }).click();
      const form = panel.getByRole('form', { name: 'Mulai ujian instan' });
      await form.getByLabel('Paket soal').selectOption({ label: 'Kuis IPS VIII (1 soal)' });
      await form.getByLabel('Durasi (menit)').fill('20');
      await form.getByLabel(/VIII-A/).check();
      await form.getByRole('button', { name: 'Mulai sekarang' }).click();
      await panel.getByRole('heading', { name: 'Kuis IPS VIII', level: 1 }).waitFor();
      const token = (await panel.getByTestId('instant-token').textContent()).trim();
      assert.match(token, /^[A-Z2-9]{6}$/);
      // Both students of the class are listed before anyone starts.
      await panel.locator('li[data-participant="3002"]').waitFor();

      // Ani starts with the token from the projector.
      const phone = await studentBrowser.page({ width: 360, height: 740 });
      await login(phone, server.url, ani);
      await phone.getByLabel('Token').fill(token.toLowerCase());
      await phone.getByRole('button', { name: 'Mulai ujian' }).click();
      await phone.getByRole('timer').waitFor();
      const before = await timerSeconds(phone);
      assert.ok(before > 18 * 60 && before <= 20 * 60, `timer ${before}`);

      // The teacher gives Ani ten more minutes from her monitor.
      const aniRow = panel.locator('li[data-participant="3001"]');
      await aniRow.getByTestId('answered').filter({ hasText: '0/1' }).waitFor({ timeout: 15000 });
      await aniRow.getByRole('button', { name: `Tindakan untuk ${ani.name}` }).click();
      const dialog = panel.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Tambah waktu' }).click();
      await dialog.getByLabel('Tambahan waktu (menit)').fill('10');
      await dialog.getByRole('button', { name: 'Tambah waktu' }).click();
      await panel.getByText(/Waktu Ani Lestari ditambah 10 menit/).waitFor();
      // The student's timer follows within a heartbeat or two.
      for (let i = 0; ; i++) {
        const now = await timerSeconds(phone);
        if (now > before + 8 * 60) break;
        assert.ok(i < 60, `timer still at ${now}`);
        await phone.waitForTimeout(500);
      }

      // Ani answers and finishes; the teacher closes the exam.
      await phone.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio', { name: /Bandung/ }).check();
      await phone.getByTestId('pending').filter({ hasText: 'Semua jawaban terkirim' }).waitFor({ timeout: 20000 });
      await panel.getByRole('button', { name: 'Akhiri ujian' }).click();
      await panel.getByRole('dialog').getByRole('button', { name: 'Akhiri ujian' }).click();
      await panel.getByText(/Ujian diakhiri/).waitFor();
      assert.deepEqual(rows(server, "SELECT status FROM exam_sessions WHERE name = 'Instan'"), [{ status: 'closed' }]);
      // Budi comes too late: the exam is closed to new starts.
      const start = await api(server, 'POST', '/api/student/login', { body: { participant_no: budi.participant_no, password: budi.password } });
      const late = await api(server, 'POST', '/api/student/attempt/start', { token: start.json.token, body: { token } });
      assert.notEqual(late.status, 200, late.text);

      // Ani's work is still hers to finish; her teacher forces it in and reads the results.
      await aniRow.getByRole('button', { name: `Tindakan untuk ${ani.name}` }).click();
      await dialog.getByRole('button', { name: 'Kumpulkan paksa' }).click();
      await dialog.getByRole('button', { name: 'Kumpulkan paksa' }).click();
      await panel.getByText(/sudah dikumpulkan/).waitFor();
      const results = panel.getByRole('table', { name: 'Hasil ujian instan' });
      await results.locator('tr[data-participant="3001"]').getByText('100').waitFor({ timeout: 20000 });
      await panel.getByText(/Selesai 1 dari 2/).waitFor();
      assert.deepEqual(teacherBrowser.errors, []);
      assert.deepEqual(studentBrowser.errors, []);
    } finally {
      await teacherBrowser.close();
      await studentBrowser.close();
    }
  });
});
