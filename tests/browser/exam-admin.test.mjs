// The administrator after an exam, in the panel against a real server: from the exam's results the
// students who never started get a make-up exam in two clicks; the grades are locked (refused with
// its reason while a student still works) and unlocked; the schedule gets a group, which is
// archived with its exam.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, staffLogin } from './harness.mjs';
import { arrangeExam, rows, startTavi } from './student-exam.mjs';

const STUDENTS = ['Ani Lestari', 'Budi Santoso', 'Citra Dewi'].map((name, k) => ({ participant_no: `2024-70${k + 1}`, name, password: '' }));

describe('exam administration', () => {
  let server;
  let exam;
  before(async () => {
    server = await startTavi();
    exam = await arrangeExam(server, { students: STUDENTS });
  });
  after(async () => {
    await server?.stop();
  });

  test('make-up for the absent, grade lock, groups', async () => {
    const browser = await openBrowser();
    try {
      // Ani is working; Budi and Citra never came.
      const login = await api(server, 'POST', '/api/student/login', { body: { participant_no: STUDENTS[0].participant_no, password: STUDENTS[0].password } });
      const start = await api(server, 'POST', '/api/student/attempt/start', { token: login.json.token, body: { token: exam.token } });
      assert.equal(start.status, 200, start.text);

      const page = await browser.page();
      await staffLogin(page, server.url, 'admin', 'rahasia-123');
      await page.goto(`${server.url}/panel/ujian/hasil?id=${exam.exam}`);
      await page.getByRole('heading', { name: 'Hasil Ulangan Matematika XI' }).waitFor();

      // Two clicks: the button, then the dialog's own.
      await page.getByRole('button', { name: 'Ujian susulan (2 belum mulai)' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Buat ujian susulan (2 siswa)' }).click();
      await page.getByText(/Ujian susulan Ulangan Matematika XI dibuat untuk 2 siswa/).waitFor();
      const makeup = rows(server, "SELECT id FROM exams WHERE title = 'Susulan — Ulangan Matematika XI'");
      assert.equal(makeup.length, 1);
      assert.deepEqual(
        rows(server, `SELECT s.participant_no FROM exam_students e JOIN students s ON s.id = e.student_id WHERE e.exam_id = ${makeup[0].id} ORDER BY 1`).map(
          (r) => r.participant_no,
        ),
        ['2024-702', '2024-703'],
      );

      // The lock is refused with its reason while Ani works, then taken once she is done.
      await page.getByRole('button', { name: 'Kunci nilai' }).click();
      await dialog.getByRole('button', { name: 'Kunci nilai' }).click();
      await dialog.getByText('Masih ada 1 siswa yang sedang mengerjakan. Tunggu sampai semua selesai atau waktunya habis, lalu kunci.').waitFor();
      await dialog.getByRole('button', { name: 'Batal' }).click();
      const finish = await api(server, 'POST', `/api/student/attempt/${start.json.attempt.id}/finish`, { token: login.json.token, body: { last_client_seq: 0 } });
      assert.equal(finish.status, 200, finish.text);
      await page.getByRole('button', { name: 'Kunci nilai' }).click();
      await dialog.getByRole('button', { name: 'Kunci nilai' }).click();
      await page.getByText(/^Nilai dikunci .*sampai kuncinya dibuka\.$/).waitFor();
      await page.getByRole('button', { name: 'Buka kunci nilai' }).click();
      await dialog.getByRole('button', { name: 'Buka kunci' }).click();
      await page.getByRole('button', { name: 'Kunci nilai' }).waitFor();
      assert.deepEqual(rows(server, `SELECT grades_locked_at FROM exams WHERE id = ${exam.exam}`), [{ grades_locked_at: null }]);

      // A group for the term, archived from the schedule.
      await page.goto(`${server.url}/panel/ujian`);
      await page.getByRole('button', { name: 'Grup ujian' }).click();
      await dialog.getByLabel('Nama grup baru').fill('SAS Ganjil 2026');
      await dialog.getByRole('button', { name: 'Tambah grup' }).click();
      await dialog.getByRole('button', { name: 'Arsipkan SAS Ganjil 2026' }).click();
      await dialog.getByRole('button', { name: 'Aktifkan SAS Ganjil 2026' }).waitFor();
      assert.deepEqual(rows(server, 'SELECT name, archived FROM exam_groups'), [{ name: 'SAS Ganjil 2026', archived: 1 }]);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
});
