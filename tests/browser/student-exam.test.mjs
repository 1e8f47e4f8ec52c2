// The student's exam in the browser against a real server: the waiting room, the exam taken end to
// end on a phone, answers changed while the network is down, an acknowledgement overtaken by a
// newer change, leaving the page until the screen locks, and finishing while answers are pending.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { api, PHONE, snap, soon } from './harness.mjs';
import {
  allSent,
  deviceAnswers,
  leavePage,
  login,
  official,
  openQuestion,
  rows,
  sleep,
  sql,
  startExam,
  studentSuite,
} from './student-exam.mjs';

const STUDENTS = ['Ani Lestari', 'Budi Santoso', 'Citra Dewi', 'Dedi Kurnia', 'Eko Prasetyo'].map((name, k) => ({
  participant_no: `2024-10${k + 1}`,
  name,
  password: '',
}));
const [ANI, BUDI, CITRA, DEDI, EKO] = STUDENTS;

// Writes one meta entry of the device database, as a device that used a number and lost its row.
const putMeta = (page, key, value) =>
  page.evaluate(
    ([k, v]) =>
      new Promise((resolve) => {
        const o = indexedDB.open('tavi-siswa');
        o.onsuccess = () => {
          const tx = o.result.transaction('meta', 'readwrite');
          tx.objectStore('meta').put({ key: k, value: v });
          tx.oncomplete = () => resolve();
        };
      }),
    [key, value],
  );

describe('student exam', () => {
  // Each student has a device of their own: a fresh browser per test.
  const s = studentSuite({ students: STUDENTS });

  test('an exam taken end to end on a phone: waiting room, every question type, navigator, receipt', async () => {
    const page = await s.browser.page(PHONE);
    // The proctor has not opened the room yet: the waiting room waits, then offers the token.
    await api(s.server, 'POST', `/api/panel/proktor/rooms/${s.exam.room}/close`, { token: s.exam.staff });
    await login(page, s.server.url, ANI);
    await page.getByText('Menunggu pengawas membuka ruang ujian…').waitFor();
    await page.getByRole('heading', { name: 'Ulangan Matematika XI' }).waitFor();
    await snap(page, 'siswa-ruang-tunggu');
    const reopened = await api(s.server, 'POST', `/api/panel/proktor/rooms/${s.exam.room}/open`, { token: s.exam.staff });
    const token = reopened.json.rooms[0].token;
    s.exam.token = token;
    await page.getByLabel('Token').waitFor({ timeout: 8000 });

    await page.getByLabel('Token').fill('ZZZZZZ');
    await page.getByRole('button', { name: 'Mulai ujian' }).click();
    await page.getByRole('alert').filter({ hasText: 'Token tidak cocok. Tanyakan token terbaru ke pengawas.' }).waitFor();
    await startExam(page, token);

    // Question 1: the formula, the picture (from the device's image store) and the option letters.
    const q1 = page.getByRole('article', { name: 'Soal nomor 1' });
    await q1.locator('.katex').first().waitFor();
    await soon(async () => assert.ok(await q1.locator('img.mk-img').evaluate((img) => img.complete && img.naturalWidth === 160)));
    assert.match(await q1.locator('img.mk-img').getAttribute('src'), /^blob:/);
    assert.deepEqual(await q1.locator('.ex-letter').allTextContents(), ['A', 'B', 'C', 'D']);
    await snap(page, 'siswa-soal-rumus-gambar');

    await q1.getByRole('radio').first().check();
    await page.getByRole('button', { name: 'Berikutnya ›' }).click();
    const q2 = page.getByRole('article', { name: 'Soal nomor 2' });
    await q2.getByRole('checkbox', { name: /5/ }).check();
    await q2.getByRole('checkbox', { name: 'A. 2', exact: true }).check();
    await q2.getByRole('button', { name: '☆ Tandai ragu-ragu' }).click();
    await q2.getByRole('button', { name: '★ Ragu-ragu' }).waitFor();
    await page.getByRole('button', { name: 'Berikutnya ›' }).click();
    await page.getByRole('article', { name: 'Soal nomor 3' }).getByRole('radio', { name: /Benar/ }).check();
    await page.getByRole('button', { name: 'Berikutnya ›' }).click();
    await page.getByLabel('Jawaban soal 4').fill('Jakarta');
    await page.getByRole('button', { name: 'Berikutnya ›' }).click();
    const essay = page.getByLabel('Jawaban soal 5');
    await essay.fill('Luas lingkaran = π × r × r, dengan r jari-jari. <script>alert(1)</script>');
    await allSent(page);

    // The navigator: answered, marked and empty boxes.
    await page.getByRole('button', { name: /▦/ }).click();
    const nav = page.getByRole('navigation', { name: 'Daftar soal' });
    await nav.getByRole('button', { name: 'Soal 2, ragu-ragu' }).waitFor();
    assert.equal(await nav.getByRole('button', { name: /sudah dijawab$/ }).count(), 4);
    await snap(page, 'siswa-navigator');
    await nav.getByRole('button', { name: 'Soal 1, sudah dijawab' }).click();

    // What the server holds is what the screen shows.
    const held = official(s.server, ANI.participant_no);
    const [id1, id2, id3, id4, id5] = s.exam.ids;
    const paper = (await api(s.server, 'GET', `/api/panel/guru/questions/${id1}`, { token: s.exam.staff })).json;
    assert.equal(held[id1].value, paper.options[0].id);
    assert.equal(held[id2].value.length, 2);
    assert.deepEqual(held[id2].value, [...held[id2].value].sort((a, b) => a - b));
    assert.equal(held[id2].flagged, 1);
    assert.equal(typeof held[id3].value, 'number');
    assert.equal(held[id4].value, 'Jakarta');
    assert.match(held[id5].value, /<script>alert\(1\)<\/script>$/);

    // Finishing: the summary, then the receipt.
    await page.getByRole('button', { name: 'Berikutnya ›' }).click();
    await page.getByRole('button', { name: /▦/ }).click();
    await page.getByRole('button', { name: 'Selesai ujian' }).click();
    const dialog = page.getByRole('dialog', { name: 'Selesaikan ujian?' });
    await dialog.getByText('5 soal dijawab').waitFor();
    await dialog.getByText('1 soal ditandai ragu-ragu').waitFor();
    await dialog.getByRole('button', { name: 'Ya, selesai' }).click();
    const code = await page.getByTestId('receipt-code').textContent();
    assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    await page.getByTestId('receipt-answered').filter({ hasText: '5 dari 5 soal' }).waitFor();
    await snap(page, 'siswa-resi');
    const [attempt] = rows(s.server, `SELECT status, receipt_code FROM attempts WHERE receipt_code = '${code}'`);
    assert.equal(attempt.status, 'finished');

    // A shared computer: the paper and the images are gone from the device.
    const leftover = await page.evaluate(async () => {
      const db = await new Promise((r) => {
        const o = indexedDB.open('tavi-siswa');
        o.onsuccess = () => r(o.result);
      });
      const papers = await new Promise((r) => {
        const q = db.transaction('papers').objectStore('papers').count();
        q.onsuccess = () => r(q.result);
      });
      db.close();
      return { papers, caches: await caches.keys() };
    });
    assert.equal(leftover.papers, 0);
    assert.ok(!leftover.caches.includes('tavi-media-v1'));

    // A reload shows the receipt again; back home the exam reads as finished.
    await page.reload();
    await page.getByTestId('receipt-code').filter({ hasText: code }).waitFor();
    await page.getByRole('button', { name: 'Kembali ke beranda' }).click();
    await page.getByText('Kamu sudah menyelesaikan ujian ini.').waitFor();
    await page.close();
  });

  test('ten changes offline leave one pending row; one item goes out on reconnection; a late ack keeps a newer change pending', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, BUDI);
    await startExam(page, s.exam.token);
    const posts = [];
    page.on('request', (req) => {
      if (req.method() === 'POST' && req.url().endsWith('/answers')) posts.push(req.postDataJSON());
    });

    await s.browser.context.setOffline(true);
    await page.getByText('📴 Koneksi Terputus! Tetap Kerjakan, Jawaban Tetap Tersimpan.').waitFor();
    const q1 = page.getByRole('article', { name: 'Soal nomor 1' });
    const radios = q1.getByRole('radio');
    for (let k = 0; k < 10; k++) await radios.nth(k % 4).check();
    await page.getByTestId('pending').filter({ hasText: '1 jawaban belum terkirim' }).waitFor();
    await snap(page, 'siswa-offline');
    const before = await deviceAnswers(page);
    const attemptId = before.answers[0].attemptId;
    assert.equal(before.answers.length, 1);
    assert.equal(before.answers[0].serverSeq, null);
    assert.equal(before.answers[0].clientSeq, 10);
    assert.equal(before.meta[`seq:${attemptId}`], 10);

    await s.browser.context.setOffline(false);
    await allSent(page);
    assert.deepEqual(
      posts.map((p) => p.answers.map((a) => a.client_seq)),
      [[10]],
    );
    const logged = rows(s.server, `SELECT client_seq FROM answer_log WHERE attempt_id = ${attemptId}`);
    assert.deepEqual(logged, [{ client_seq: 10 }]);
    const [id1] = s.exam.ids;
    const chosen = await q1.getByRole('radio').nth(1).evaluate((el) => el.checked);
    assert.ok(chosen, 'the tenth change chose option B');
    assert.equal(official(s.server, BUDI.participant_no)[id1].client_seq, 10);

    // The acknowledgement of a first answer arrives only after the student changed it again.
    let release;
    const held = new Promise((r) => (release = r));
    let caught;
    const caughtOne = new Promise((r) => (caught = r));
    await page.route('**/api/student/attempt/*/answers', async (route) => {
      if (route.request().method() === 'POST') {
        caught();
        await held;
      }
      await route.continue();
    });
    await openQuestion(page, 4);
    const box = page.getByLabel('Jawaban soal 4');
    await box.fill('Bandung');
    await caughtOne;
    await box.fill('Jakarta');
    await sleep(1500); // stored after the typing pause
    release();
    await soon(async () => {
      const row = (await deviceAnswers(page)).answers.find((r) => r.questionId === s.exam.ids[3]);
      assert.equal(row.value, 'Jakarta');
      assert.equal(row.serverSeq, null, 'the newer change is still pending after the older ack');
    });
    await page.unroute('**/api/student/attempt/*/answers');
    await allSent(page);
    assert.equal(official(s.server, BUDI.participant_no)[s.exam.ids[3]].value, 'Jakarta');
    await page.close();
  });

  test('leaving the page longer than the limit locks the screen at once; only the proctor unlocks it', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, CITRA);
    await startExam(page, s.exam.token);

    // Within the limit: recorded, not locked.
    await leavePage(page, 1000);
    await soon(async () => assert.equal(rows(s.server, `SELECT COUNT(*) AS n FROM violations`)[0].n >= 1, true));
    assert.equal(await page.getByRole('alertdialog').count(), 0);

    await leavePage(page, 6000);
    const lock = page.getByRole('alertdialog', { name: 'Layar terkunci' });
    await lock.waitFor({ timeout: 1000 });
    await lock.getByText(/Jawabanmu aman tersimpan/).waitFor();
    await snap(page, 'siswa-terkunci');
    await soon(async () => {
      const [a] = rows(s.server, `SELECT a.locked_at FROM attempts a JOIN students s ON s.id = a.student_id WHERE s.participant_no = '${CITRA.participant_no}'`);
      assert.ok(a.locked_at > 0);
    });
    const reported = rows(
      s.server,
      `SELECT v.duration_ms, v.locked FROM violations v JOIN attempts a ON a.id = v.attempt_id JOIN students s ON s.id = a.student_id
        WHERE s.participant_no = '${CITRA.participant_no}' ORDER BY v.id`,
    );
    assert.equal(reported.length, 2);
    assert.ok(reported[1].duration_ms >= 6000 && Number.isInteger(reported[1].duration_ms));
    assert.equal(reported[1].locked, 1);

    // A reload keeps the lock; it lifts only after the proctor's unlock.
    await page.reload();
    await page.getByRole('alertdialog', { name: 'Layar terkunci' }).waitFor();
    await sleep(2500);
    assert.equal(await page.getByRole('alertdialog').count(), 1);
    const unlocked = await api(s.server, 'POST', `/api/panel/proktor/students/${CITRA.participant_no}/unlock`, { token: s.exam.staff });
    assert.equal(unlocked.status, 200, unlocked.text);
    await page.getByRole('alertdialog').waitFor({ state: 'detached', timeout: 6000 });
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').first().check();
    await allSent(page);
    await page.close();
  });

  test('finishing with answers pending sends them first; a "belum_sinkron" refusal is retried', async () => {
    const page = await s.browser.page();
    await login(page, s.server.url, DEDI);
    await startExam(page, s.exam.token);
    await s.browser.context.setOffline(true);
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(2).check();
    await page.keyboard.press('ArrowRight');
    await page.getByRole('article', { name: 'Soal nomor 2' }).waitFor();
    await page.keyboard.press('c');
    const optionC = page.getByRole('article', { name: 'Soal nomor 2' }).getByRole('checkbox', { name: /5/ });
    await soon(async () => assert.ok(await optionC.isChecked(), 'the letter key checks option C'));
    await page.getByTestId('pending').filter({ hasText: '2 jawaban belum terkirim' }).waitFor();

    // The device has used one number more than the server will ever log from it: the finish is
    // refused with 409 until an item with that number reaches the server.
    const { meta, answers } = await deviceAnswers(page);
    const attemptId = answers[0].attemptId;
    const last = meta[`seq:${attemptId}`];
    await putMeta(page, `seq:${attemptId}`, last + 1);

    await page.getByRole('button', { name: 'Selesai ujian' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Ya, selesai' }).click();
    await page.getByText('2 jawaban tersimpan di perangkat ini dan akan dikirim saat jaringan kembali.').waitFor();
    await snap(page, 'siswa-mengumpulkan');
    await s.browser.context.setOffline(false);
    await page.getByText('Masih ada jawaban yang belum sampai ke server. Tunggu sebentar.').waitFor({ timeout: 15000 });
    assert.equal(rows(s.server, `SELECT COUNT(*) AS n FROM answer_log WHERE attempt_id = ${attemptId}`)[0].n, 2);

    const studentToken = await page.evaluate(() => JSON.parse(localStorage.getItem('tavi.siswa.session')).token);
    const late = await api(s.server, 'POST', `/api/student/attempt/${attemptId}/answers`, {
      token: studentToken,
      body: { answers: [{ question_id: s.exam.ids[3], value: 'Jakarta', flagged: false, client_seq: last + 1 }] },
    });
    assert.equal(late.status, 200, late.text);
    await page.getByTestId('receipt-code').waitFor({ timeout: 12000 });
    await page.getByTestId('receipt-answered').filter({ hasText: '3 dari 5 soal' }).waitFor();
    await page.close();
  });

  test('time added by a proctor cancels a time-out finish that is still trying; a force-finish collects the receipt', async () => {
    const page = await s.browser.page();
    await login(page, s.server.url, EKO);
    await startExam(page, s.exam.token);
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(1).check();
    await allSent(page);
    const { meta, answers } = await deviceAnswers(page);
    const attemptId = answers[0].attemptId;
    // One number more than the server will log: every finish is refused until it arrives.
    await putMeta(page, `seq:${attemptId}`, meta[`seq:${attemptId}`] + 1);

    // The deadline passes (the heartbeat brings it): the device starts finishing on its own.
    sql(s.server, `UPDATE attempts SET ends_at = ${Date.now() - 1000} WHERE id = ${attemptId}`);
    await page.getByRole('heading', { name: 'Waktu habis' }).waitFor({ timeout: 15000 });
    await page.getByText('Masih ada jawaban yang belum sampai ke server. Tunggu sebentar.').waitFor({ timeout: 10000 });

    // The proctor adds ten minutes: back to the questions.
    sql(s.server, `UPDATE attempts SET ends_at = ${Date.now() + 600_000} WHERE id = ${attemptId}`);
    await page.getByRole('timer').waitFor({ timeout: 15000 });
    assert.ok(/^(09|10):\d\d$/.test((await page.getByRole('timer').textContent()).trim()));
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(2).check();
    await allSent(page);

    // The proctor forces the attempt to finish: the device collects its receipt without a click.
    sql(s.server, `UPDATE attempts SET status = 'finished', finished_at = ${Date.now()} WHERE id = ${attemptId}`);
    await page.getByTestId('receipt-code').waitFor({ timeout: 15000 });
    const [closed] = rows(s.server, `SELECT status, receipt_code FROM attempts WHERE id = ${attemptId}`);
    assert.equal(closed.status, 'finished');
    assert.equal(closed.receipt_code, await page.getByTestId('receipt-code').textContent());
    await page.close();
  });

  test('no page loads anything from outside the server', () => {
    assert.deepEqual(s.outside, []);
    assert.deepEqual(s.errors, []);
  });
});

