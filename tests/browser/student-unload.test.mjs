// The exam page torn down at a bad moment: text typed just before a reload, and the exam tab sent
// to another address and brought back. The device keeps both at once, before the page goes, and
// the server gets them as if the page had lived on: the text as a numbered change, the absence as
// a violation that locks when it was longer than the limit.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PHONE, soon } from './harness.mjs';
import { allSent, deviceAnswers, login, official, openQuestion, rows, sleep, startExam, studentSuite } from './student-exam.mjs';

const HANA = { participant_no: '2024-401', name: 'Hana Safitri', password: '' };
const INDRA = { participant_no: '2024-402', name: 'Indra Wijaya', password: '' };
const LIMIT_MS = 3000;

// What the device keeps in its key-value storage for the exam page.
const keptKeys = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => /^tavi\.siswa\.(draf|keluar)\./.test(k)));

describe('the exam page torn down', () => {
  const s = studentSuite({ students: [HANA, INDRA], lockSeconds: LIMIT_MS / 1000 });

  test('text typed 150 ms before a reload is on the screen after it and reaches the server; an older kept text yields to the stored answer', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, HANA);
    await startExam(page, s.exam.token);
    const id4 = s.exam.ids[3];
    await openQuestion(page, 4);
    const box = page.getByLabel('Jawaban soal 4');
    await box.fill('jakarta');
    await allSent(page);
    const first = official(s.server, HANA.participant_no)[id4];
    assert.equal(first.value, 'jakarta');

    await box.fill('Jakarta Pusat');
    await sleep(150); // well within the typing pause
    await page.reload();
    await page.getByRole('timer').waitFor();
    await openQuestion(page, 4);
    assert.equal(await page.getByLabel('Jawaban soal 4').inputValue(), 'Jakarta Pusat');
    await allSent(page);
    const typed = official(s.server, HANA.participant_no)[id4];
    assert.equal(typed.value, 'Jakarta Pusat');
    assert.ok(typed.client_seq > first.client_seq, 'numbered after the stored answer it replaces');
    assert.deepEqual(await keptKeys(page), []);

    // Text kept by a page that went long before the stored answer (another tab, an old crash)
    // does not overwrite it, and takes no number.
    const before = await deviceAnswers(page);
    const attemptId = before.answers[0].attemptId;
    await page.evaluate(([key]) => localStorage.setItem(key, JSON.stringify({ text: 'Bandung', at: 1 })), [`tavi.siswa.draf.${attemptId}.${id4}`]);
    await page.reload();
    await page.getByRole('timer').waitFor();
    await openQuestion(page, 4);
    assert.equal(await page.getByLabel('Jawaban soal 4').inputValue(), 'Jakarta Pusat');
    const afterStale = await deviceAnswers(page);
    assert.equal(afterStale.meta[`seq:${attemptId}`], before.meta[`seq:${attemptId}`]);
    assert.deepEqual(await keptKeys(page), []);
    await page.close();
  });

  test('going to another address is an absence reported on return; longer than the limit locks; a reload is no absence', async () => {
    const page = await s.browser.page(PHONE);
    await login(page, s.server.url, INDRA);
    await startExam(page, s.exam.token);
    const reported = () =>
      rows(
        s.server,
        `SELECT v.duration_ms, v.locked FROM violations v JOIN attempts a ON a.id = v.attempt_id JOIN students s ON s.id = a.student_id
          WHERE s.participant_no = '${INDRA.participant_no}' ORDER BY v.id`,
      );

    await page.reload();
    await page.getByRole('timer').waitFor();

    const lock = page.getByRole('alertdialog', { name: 'Layar terkunci' });
    for (const [k, away, locks] of [
      [1, 1000, false],
      [2, LIMIT_MS + 1000, true],
    ]) {
      await page.goto('about:blank');
      await sleep(away);
      await page.goto(s.server.url + '/');
      await page.getByRole('timer').waitFor();
      await soon(() => assert.equal(reported().length, k, 'one report per absence, none for the reload'));
      const row = reported()[k - 1];
      assert.ok(row.duration_ms >= away, `${row.duration_ms} ms reported for ${away} ms away`);
      assert.equal(row.locked, locks ? 1 : 0);
      if (locks) await lock.waitFor();
      else assert.equal(await lock.count(), 0);
    }
    const [attempt] = rows(s.server, `SELECT a.locked_at FROM attempts a JOIN students s ON s.id = a.student_id WHERE s.participant_no = '${INDRA.participant_no}'`);
    assert.ok(attempt.locked_at > 0);
    assert.deepEqual(await keptKeys(page), []);
    await page.close();
  });

  test('no page loads anything from outside the server or fails', () => {
    assert.deepEqual(s.outside, []);
    assert.deepEqual(s.errors, []);
  });
});
