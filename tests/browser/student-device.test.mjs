// A proctor's reset moves a student onto a new device. The new device holds its answers until it
// has read the official ones once, then numbers them above the server's so that they become
// official; the old device learns that it was moved, hands in what it still holds and logs out.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { api, PHONE, snap } from './harness.mjs';
import { allSent, arrangeExam, deviceAnswers, launch, login, official, openQuestion, rows, sleep, sql, startExam, startTavi } from './student-exam.mjs';

const GITA = { participant_no: '2024-301', name: 'Gita Maharani', password: '' };

let server;
let exam;

before(async () => {
  server = await startTavi();
  exam = await arrangeExam(server, { students: [GITA] });
});

after(async () => {
  await server?.stop();
});

test('after a reset the new device numbers its answers above the server once the official ones are read; the old device is told it moved', async () => {
  const oldDevice = await launch();
  const newDevice = await launch();
  try {
    const old = await oldDevice.page(PHONE);
    await login(old, server.url, GITA);
    await startExam(old, exam.token);
    const radios = old.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio');
    for (const k of [0, 1, 2]) await radios.nth(k).check();
    await allSent(old);
    const [{ id: attemptId }] = rows(server, 'SELECT id FROM attempts');
    const serverLast = rows(server, `SELECT MAX(client_seq) AS n FROM answer_log WHERE attempt_id = ${attemptId}`)[0].n;
    assert.equal(serverLast, 3);
    // The old phone drops off the network and keeps one more change.
    await oldDevice.context.setOffline(true);
    await radios.nth(1).check();
    await old.getByTestId('pending').filter({ hasText: '1 jawaban belum terkirim' }).waitFor();

    // The proctor's reset (the panel route of this step is not built yet: the same single change).
    sql(server, `UPDATE students SET session_version = session_version + 1 WHERE participant_no = '${GITA.participant_no}'`);

    // The new device cannot read the official answers at first.
    const posted = [];
    newDevice.context.on('request', (req) => {
      if (req.method() === 'POST' && req.url().endsWith('/answers')) posted.push(req.postDataJSON());
    });
    await newDevice.context.route('**/api/student/attempt/*/answers', (route) =>
      route.request().method() === 'GET' ? route.abort('failed') : route.continue(),
    );
    const page = await newDevice.page(PHONE);
    await login(page, server.url, GITA);
    await page.getByRole('timer').waitFor();
    await page.getByText(/dikirim setelah data ujianmu termuat/).waitFor();
    await openQuestion(page, 2);
    await page.getByRole('article', { name: 'Soal nomor 2' }).getByRole('checkbox').nth(0).check();
    await openQuestion(page, 1);
    await page.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(3).check();
    await page.getByTestId('pending').filter({ hasText: '2 jawaban belum terkirim' }).waitFor();
    await sleep(6000);
    assert.deepEqual(posted, [], 'nothing is sent before the official answers were read');
    assert.deepEqual(
      (await deviceAnswers(page)).answers.map((r) => r.clientSeq).sort(),
      [1, 2],
    );

    await newDevice.context.unroute('**/api/student/attempt/*/answers');
    await allSent(page, 45000);
    const device = await deviceAnswers(page);
    assert.deepEqual(device.answers.map((r) => r.clientSeq).sort(), [4, 5]);
    assert.equal(device.meta[`seq:${attemptId}`], 5);
    const held = official(server, GITA.participant_no);
    const q1 = device.answers.find((r) => r.questionId === exam.ids[0]);
    assert.equal(held[exam.ids[0]].value, q1.value, 'the new device answer is official');
    assert.equal(held[exam.ids[0]].client_seq, q1.clientSeq);
    assert.ok(held[exam.ids[1]]);

    // The old phone comes back: the server files its answer for the proctor, and the phone logs out
    // saying that its change waits for the proctor.
    await oldDevice.context.setOffline(false);
    await old
      .getByText(
        'Sesi ujianmu sudah dipindah ke perangkat lain oleh pengawas. 1 perubahan jawaban dari HP ini sudah diteruskan ke pengawas dan baru berlaku setelah pengawas menerimanya.',
      )
      .waitFor({ timeout: 15000 });
    await old.getByRole('heading', { name: 'Masuk ujian' }).waitFor();
    await snap(old, 'siswa-hp-lama-dipindah');
    assert.equal(rows(server, `SELECT COUNT(*) AS n FROM pending_merges WHERE attempt_id = ${attemptId}`)[0].n, 1);
    assert.equal(official(server, GITA.participant_no)[exam.ids[0]].value, q1.value, 'the old device did not overwrite');

    // The new phone says the same while the change waits, and stops once the proctor decided.
    const waiting = page.getByText(
      '1 perubahan jawaban dari HP lamamu sudah diteruskan ke pengawas dan baru berlaku setelah pengawas menerimanya.',
    );
    await waiting.waitFor({ timeout: 15000 });
    await snap(page, 'siswa-hp-baru-menunggu-pengawas');
    const decided = await api(server, 'POST', `/api/panel/proktor/students/${GITA.participant_no}/merges`, {
      token: exam.staff,
      body: { action: 'abaikan', ids: [] },
    });
    assert.equal(decided.status, 200, decided.text);
    await waiting.waitFor({ state: 'detached', timeout: 15000 });
    assert.deepEqual([...oldDevice.errors, ...newDevice.errors], []);
  } finally {
    await oldDevice.close();
    await newDevice.close();
  }
});
