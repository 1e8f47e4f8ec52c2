// What a student sees on a phone at the moments that matter: the waiting room showing the room
// opening without scrolling, a proctor adding time and ending the exam, finishing without a
// network, the receipt a proctor checks at the door, the lock that hides the question, and the
// room left in an answer box shown only near the limit.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { api, PHONE, snap, soon } from './harness.mjs';
import { allSent, leavePage, login, openQuestion, startExam, studentSuite } from './student-exam.mjs';

const STUDENTS = ['Fajar Nugroho', 'Gilang Ramadhan', 'Hana Pertiwi', 'Indah Sari'].map((name, k) => ({
  participant_no: `2024-20${k + 1}`,
  name,
  password: '',
}));
const [FAJAR, GILANG, HANA, INDAH] = STUDENTS;

// The bottom edge of an element on a page scrolled to the top, in CSS pixels.
async function bottomOf(locator) {
  await locator.page().evaluate(() => window.scrollTo(0, 0));
  const box = await locator.boundingBox();
  return box.y + box.height;
}

describe('the student screens', () => {
  const s = studentSuite({ students: STUDENTS, lockSeconds: 3 });

  test('on a 360×740 phone the room state and then the token box are within the first screen', async () => {
    const page = await s.browser.page(PHONE);
    await api(s.server, 'POST', `/api/panel/proktor/rooms/${s.exam.room}/close`, { token: s.exam.staff });
    await login(page, s.server.url, FAJAR);
    const waiting = page.getByText('Menunggu pengawas membuka ruang ujian…');
    await waiting.waitFor();
    assert.ok((await bottomOf(waiting)) <= PHONE.height, 'the closed room is seen without scrolling');
    await snap(page, 'siswa-ruang-tunggu-tertutup');

    const reopened = await api(s.server, 'POST', `/api/panel/proktor/rooms/${s.exam.room}/open`, { token: s.exam.staff });
    s.exam.token = reopened.json.rooms[0].token;
    await page.getByLabel('Token').waitFor({ timeout: 8000 });
    assert.ok((await bottomOf(page.getByRole('button', { name: 'Mulai ujian' }))) <= PHONE.height, 'the token box and its button too');
    // Who the student is stays on the page, below.
    await page.getByTestId('student-name').filter({ hasText: FAJAR.name }).waitFor();
    await snap(page, 'siswa-ruang-tunggu-token');
    await page.close();
  });

  test('time a proctor adds is announced with its minutes; a proctor ending the exam is said on the receipt with the name and number', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, GILANG);
    await startExam(page, s.exam.token);
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').first().check();
    await allSent(page);

    const extended = await api(s.server, 'POST', `/api/panel/proktor/students/${GILANG.participant_no}/extend`, {
      token: s.exam.staff,
      body: { minutes: 10 },
    });
    assert.equal(extended.status, 200, extended.text);
    const notice = page.getByRole('status').filter({ hasText: '+10 menit dari pengawas' });
    await notice.waitFor({ timeout: 15000 });
    assert.match((await page.getByRole('timer').textContent()).trim(), /^1:(39|40):\d\d$/);
    await snap(page, 'siswa-tambah-waktu');
    await notice.getByRole('button', { name: 'Oke' }).click();
    await notice.waitFor({ state: 'detached' });

    const finished = await api(s.server, 'POST', `/api/panel/proktor/students/${GILANG.participant_no}/finish`, { token: s.exam.staff });
    assert.equal(finished.status, 200, finished.text);
    await page.getByTestId('receipt-code').waitFor({ timeout: 15000 });
    await page.getByTestId('ended-by-proctor').filter({ hasText: 'Ujianmu diakhiri oleh pengawas' }).waitFor();
    const owner = page.getByTestId('receipt-owner');
    assert.match(await owner.textContent(), new RegExp(`${GILANG.name}.*${GILANG.participant_no}`));
    await snap(page, 'siswa-resi-diakhiri-pengawas');
    // The device keeps it with the receipt.
    await page.reload();
    await page.getByTestId('ended-by-proctor').waitFor();
    await page.close();
  });

  test('finishing without a network says the answers are kept on the device; the receipt comes when it is back', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, HANA);
    await startExam(page, s.exam.token);
    await s.browser.context.setOffline(true);
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(1).check();
    await openQuestion(page, 3);
    await page.getByRole('article', { name: 'Soal nomor 3' }).getByRole('radio').first().check();
    await page.getByTestId('pending').filter({ hasText: '2 jawaban belum terkirim' }).waitFor();

    await page.getByRole('button', { name: /▦/ }).click();
    await page.getByRole('button', { name: 'Selesai ujian' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Ya, selesai' }).click();
    await page
      .getByTestId('finishing-state')
      .filter({ hasText: '2 jawaban tersimpan di perangkat ini dan akan dikirim saat jaringan kembali.' })
      .waitFor();
    assert.equal(await page.getByText(/^Mengirim/).count(), 0);
    await snap(page, 'siswa-selesai-tanpa-jaringan');

    await s.browser.context.setOffline(false);
    await page.getByTestId('receipt-answered').filter({ hasText: '2 dari 5 soal' }).waitFor({ timeout: 20000 });
    assert.match(await page.getByTestId('receipt-owner').textContent(), new RegExp(`${HANA.name}.*${HANA.participant_no}`));
    assert.equal(await page.getByTestId('ended-by-proctor').count(), 0);
    await snap(page, 'siswa-resi-setelah-jaringan-kembali');
    await page.close();
  });

  test('the lock takes the question off the screen; the room left in an essay box shows only near the limit', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, INDAH);
    await startExam(page, s.exam.token);
    await openQuestion(page, 5);
    const essay = page.getByLabel('Jawaban soal 5');
    await essay.fill('Luas lingkaran adalah π dikali jari-jari kuadrat.');
    const left = page.getByText(/^Sisa [\d.]+ karakter$/);
    assert.equal(await left.count(), 0, 'far from the limit nothing is counted');
    await essay.fill('a'.repeat(32_000));
    await left.filter({ hasText: 'Sisa 766 karakter' }).waitFor();
    await essay.fill('a'.repeat(40_000));
    await page.getByText('Jawaban sudah mencapai batas panjang.').waitFor();
    await essay.fill('Luas lingkaran adalah π dikali jari-jari kuadrat.');
    await allSent(page);

    await leavePage(page, 3500);
    const lock = page.getByRole('alertdialog', { name: 'Layar terkunci' });
    await lock.waitFor({ timeout: 2000 });
    assert.equal(await page.getByRole('article').count(), 0, 'no question under the lock');
    assert.equal(await page.getByText('Jelaskan').count(), 0);
    await snap(page, 'siswa-terkunci-tanpa-soal');

    // The lock shows on the device at once; the server knows of it when the device's report has
    // arrived, and only then has the proctor something to unlock.
    await soon(async () => {
      const unlocked = await api(s.server, 'POST', `/api/panel/proktor/students/${INDAH.participant_no}/unlock`, { token: s.exam.staff });
      assert.equal(unlocked.status, 200, unlocked.text);
    });
    await lock.waitFor({ state: 'detached', timeout: 6000 });
    await page.getByRole('article', { name: 'Soal nomor 5' }).waitFor();
    assert.equal(await essay.inputValue(), 'Luas lingkaran adalah π dikali jari-jari kuadrat.');
    await page.close();
  });

  test('no page loads anything from outside the server or fails', () => {
    assert.deepEqual(s.outside, []);
    assert.deepEqual(s.errors, []);
  });
});
