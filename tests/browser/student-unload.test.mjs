// The exam page torn down at a bad moment: text typed just before a reload. The device keeps it at
// once, before the page goes, and the server gets it as a numbered change as if the page had lived
// on.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { PHONE } from './harness.mjs';
import { allSent, arrangeExam, deviceAnswers, launch, login, official, openQuestion, sleep, startExam, startTavi } from './student-exam.mjs';

const HANA = { participant_no: '2024-401', name: 'Hana Safitri', password: '' };

// What the device keeps in its key-value storage for the exam page.
const keptKeys = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => /^tavi\.siswa\.draf\./.test(k)));

describe('the exam page torn down', () => {
  let server;
  let exam;
  let browser;
  const outside = [];
  const errors = [];

  before(async () => {
    server = await startTavi();
    exam = await arrangeExam(server, { students: [HANA] });
  });

  beforeEach(async () => {
    browser = await launch();
  });

  afterEach(async () => {
    outside.push(...browser.outside);
    errors.push(...browser.errors);
    await browser.close();
  });

  after(async () => {
    await server?.stop();
  });

  test('text typed 150 ms before a reload is on the screen after it and reaches the server; an older kept text yields to the stored answer', async () => {
    const page = await browser.page(PHONE);
    await login(page, server.url, HANA);
    await startExam(page, exam.token);
    const id4 = exam.ids[3];
    await openQuestion(page, 4);
    const box = page.getByLabel('Jawaban soal 4');
    await box.fill('jakarta');
    await allSent(page);
    const first = official(server, HANA.participant_no)[id4];
    assert.equal(first.value, 'jakarta');

    await box.fill('Jakarta Pusat');
    await sleep(150); // well within the typing pause
    await page.reload();
    await page.getByRole('timer').waitFor();
    await openQuestion(page, 4);
    assert.equal(await page.getByLabel('Jawaban soal 4').inputValue(), 'Jakarta Pusat');
    await allSent(page);
    const typed = official(server, HANA.participant_no)[id4];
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

  test('no page loads anything from outside the server or fails', () => {
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
  });
});
