// The exam without the server: a reload while the server is down on a secure origin (the service
// worker brings the page back, the device database the paper, answers and clock), and the same
// kind of journey on a plain http:// address, where there is no service worker and no Cache Storage
// and the images come from the device database.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { PHONE, snap, soon } from './harness.mjs';
import { allSent, arrangeExam, deviceAnswers, launch, login, official, openQuestion, sleep, startExam, startTavi } from './student-exam.mjs';

const EKA = { participant_no: '2024-201', name: 'Eka Putri', password: '' };
const FAJAR = { participant_no: '2024-202', name: 'Fajar Nugroho', password: '' };

// "12:34" or "1:02:03" in seconds.
const seconds = (text) => text.replace(/[^\d:]/g, '').split(':').reduce((acc, part) => acc * 60 + Number(part), 0);

describe('student exam without the server', () => {
  let server;
  let exam;

  before(async () => {
    server = await startTavi();
    exam = await arrangeExam(server, { students: [EKA, FAJAR] });
  });

  after(async () => {
    await server?.stop();
  });

  test('a reload while the server is down shows the same paper, answers and time; what was typed meanwhile reaches the server', async () => {
    const browser = await launch();
    try {
      const page = await browser.page(PHONE);
      await login(page, server.url, EKA);
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
      await startExam(page, exam.token);
      await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(0).check();
      await allSent(page);
      const before = seconds(await page.getByRole('timer').textContent());

      await server.down();
      await page.reload();
      await page.getByRole('timer').waitFor();
      // The first question without an answer opens; question 1 keeps its answer.
      await page.getByRole('article', { name: 'Soal nomor 2' }).waitFor();
      const after = seconds(await page.getByRole('timer').textContent());
      assert.ok(before - after >= 0 && before - after < 20, `remaining time kept: ${before} then ${after}`);
      await openQuestion(page, 1);
      const kept = page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(0);
      await soon(async () => assert.ok(await kept.isChecked(), 'question 1 keeps its answer'));

      await openQuestion(page, 3);
      await page.getByRole('article', { name: 'Soal nomor 3' }).getByRole('radio', { name: /Salah/ }).check();
      await openQuestion(page, 5);
      await page.getByLabel('Jawaban soal 5').fill('Luas = π r²');
      await openQuestion(page, 1);
      await page.getByTestId('pending').filter({ hasText: '2 jawaban belum terkirim' }).waitFor();

      await server.up();
      await allSent(page, 45000);
      const held = official(server, EKA.participant_no);
      const device = await deviceAnswers(page);
      assert.equal(device.answers.length, 3);
      for (const row of device.answers) {
        assert.deepEqual(held[row.questionId].value, row.value);
        assert.equal(held[row.questionId].client_seq, row.clientSeq);
      }
      assert.equal(held[exam.ids[4]].value, 'Luas = π r²');
      assert.deepEqual(browser.outside, []);
    } finally {
      await browser.close();
      await server.up();
    }
  });

  test('on a plain http:// address the exam runs through a network loss without a service worker; images come from the device database', async () => {
    const host = 'tavi.sekolah';
    const browser = await launch({ host });
    try {
      const url = server.url.replace('127.0.0.1', host);
      const page = await browser.page(PHONE);
      await login(page, url, FAJAR);
      assert.deepEqual(await page.evaluate(() => [window.isSecureContext, 'serviceWorker' in navigator, typeof caches]), [false, false, 'undefined']);
      // The student is told that a reload without the network would not work here.
      await page.getByTestId('no-offline-reload').waitFor();
      await startExam(page, exam.token);
      const q1 = page.getByRole('article', { name: 'Soal nomor 1' });
      await soon(async () => assert.ok(await q1.locator('img.mk-img').evaluate((img) => img.complete && img.naturalWidth === 160)));
      const stored = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const o = indexedDB.open('tavi-siswa');
            o.onsuccess = () => {
              const q = o.result.transaction('images').objectStore('images').getAll();
              q.onsuccess = () => resolve(q.result.map((r) => [r.hash, r.blob.size, r.blob.type]));
            };
          }),
      );
      assert.deepEqual(stored.map((s) => s[0]), [exam.image]);
      assert.equal(stored[0][2], 'image/png');

      await browser.context.setOffline(true);
      await page.getByText('📴 Koneksi Terputus! Tetap Kerjakan, Jawaban Tetap Tersimpan.').waitFor();
      await q1.getByRole('radio').nth(3).check();
      await openQuestion(page, 2);
      await page.getByRole('article', { name: 'Soal nomor 2' }).getByRole('checkbox').nth(2).check();
      await openQuestion(page, 4);
      await page.getByLabel('Jawaban soal 4').fill('Jakarta');
      // Back at the picture while offline: it is drawn again from the device.
      await openQuestion(page, 1);
      await soon(async () => assert.ok(await q1.locator('img.mk-img').evaluate((img) => img.complete && img.naturalWidth === 160)));
      await page.getByTestId('pending').filter({ hasText: '3 jawaban belum terkirim' }).waitFor();
      await sleep(3000);
      assert.equal(Object.keys(official(server, FAJAR.participant_no)).length, 0);

      await browser.context.setOffline(false);
      await allSent(page);
      const held = official(server, FAJAR.participant_no);
      assert.equal(held[exam.ids[3]].value, 'Jakarta');
      assert.equal(Object.keys(held).length, 3);
      await snap(page, 'siswa-alamat-biasa');
      assert.deepEqual(browser.outside, []);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
});
