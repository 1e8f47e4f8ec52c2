// The student client's answer protocol without a browser: what one batch holds, which rows an
// acknowledgement settles, how the official answers are taken in (with the numbering of a new
// device), the text limit, and the retry delays.
//
//   node --test tests/web/

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const require = createRequire(resolve(web, 'package.json'));
const vitePackage = require.resolve('vite/package.json');
const viteEntry = resolve(dirname(vitePackage), require(vitePackage).exports['.'].import);
const { runnerImport } = await import(pathToFileURL(viteEntry).href);
const { module: logic } = await runnerImport(resolve(web, 'src/student/exam/logic.ts'), { root: web, logLevel: 'silent' });
const { takeBatch, ackedRows, mergeOfficial, fitText, cleanValue, backoffDelay, valueBytes, keptTextApplies, addedMinutes, MAX_VALUE_BYTES } =
  logic;

const row = (questionId, clientSeq, serverSeq = null, value = clientSeq, flagged = false) => ({
  attemptId: 7,
  questionId,
  value,
  flagged,
  clientSeq,
  savedAt: 0,
  serverSeq,
});

describe('batches', () => {
  test('in numbering order, at most 200 items', () => {
    const pending = Array.from({ length: 450 }, (_, k) => row(1000 - k, k + 1));
    const batch = takeBatch(pending);
    assert.equal(batch.length, 200);
    assert.deepEqual(batch.slice(0, 3).map((i) => i.client_seq), [1, 2, 3]);
    assert.deepEqual(batch[0], { question_id: 1000, value: 1, flagged: false, client_seq: 1 });
  });

  test('cut at about 256 KiB, never empty', () => {
    const essay = 'x'.repeat(30000);
    const batch = takeBatch(Array.from({ length: 20 }, (_, k) => row(k + 1, k + 1, null, essay)));
    assert.equal(batch.length, 8);
    assert.ok(JSON.stringify({ answers: batch }).length <= 256 * 1024);
    assert.equal(takeBatch([row(1, 1, null, essay)]).length, 1);
    assert.deepEqual(takeBatch([]), []);
  });
});

describe('acknowledgements', () => {
  test('settle only the row that still carries the acknowledged number', () => {
    const rows = [row(1, 4), row(2, 6), row(3, 5, 9)];
    const acks = [
      { question_id: 1, client_seq: 4, server_seq: 11 }, // current: settled
      { question_id: 2, client_seq: 3, server_seq: 12 }, // older than the row: stays pending
      { question_id: 3, client_seq: 5, server_seq: 9 }, // already settled: no write
      { question_id: 8, client_seq: 1, server_seq: 13 }, // no such row
    ];
    assert.deepEqual(ackedRows(rows, acks), [{ ...row(1, 4), serverSeq: 11 }]);
  });

  test('a moved device is acknowledged with 0, which settles the row', () => {
    assert.deepEqual(ackedRows([row(1, 2)], [{ question_id: 1, client_seq: 2, server_seq: 0 }]), [{ ...row(1, 2), serverSeq: 0 }]);
  });
});

describe('official answers', () => {
  const saved = (answers, last) => ({
    answers: answers.map(([question_id, client_seq, server_seq, value = 'resmi']) => ({ question_id, value, flagged: false, client_seq, server_seq })),
    last_client_seq: last,
  });

  test('a new device numbers its held answers above the server', () => {
    // Typed on the new device before the first read succeeded: numbers 1 and 2.
    const local = [row(1, 1), row(3, 2)];
    const m = mergeOfficial(7, local, 2, saved([[1, 5, 5], [2, 4, 4]], 9), true, 100);
    assert.equal(m.seq, 11);
    const byQ = Object.fromEntries(m.put.map((r) => [r.questionId, r]));
    assert.equal(byQ[1].clientSeq, 10);
    assert.equal(byQ[1].serverSeq, null, 'the new device answer wins and stays pending');
    assert.equal(byQ[1].value, 1);
    assert.equal(byQ[3].clientSeq, 11);
    assert.deepEqual(byQ[2], { attemptId: 7, questionId: 2, value: 'resmi', flagged: false, clientSeq: 4, savedAt: 100, serverSeq: 4 });
    assert.deepEqual(m.remove, []);
  });

  test('on a device that has read them before, nothing is renumbered', () => {
    const cases = [
      // [local rows, official, expected value of question 1, expected put count]
      ['local newer and pending', [row(1, 8)], [[1, 5, 5]], null, 0],
      ['official as new as the local row', [row(1, 5)], [[1, 5, 3]], 'resmi', 1],
      ['official newer than an acknowledged row', [row(1, 4, 2)], [[1, 6, 3]], 'resmi', 1],
      ['the same row already', [row(1, 6, 3)], [[1, 6, 3]], null, 0],
      ['filed for the proctor, official older', [row(1, 9, 0)], [[1, 3, 2]], 'resmi', 1],
    ];
    for (const [name, local, official, value, puts] of cases) {
      const m = mergeOfficial(7, local, 9, saved(official, 6), false, 0);
      assert.equal(m.put.length, puts, name);
      if (value !== null) assert.equal(m.put[0].value, value, name);
      assert.equal(m.seq, 9, name);
    }
  });

  test('a row filed for the proctor without an official answer goes', () => {
    const m = mergeOfficial(7, [row(1, 3, 0), row(2, 4, 7)], 4, saved([], 4), false, 0);
    assert.deepEqual(m.remove, [1]);
  });
});

describe('texts and values', () => {
  test('typed text is cut by whole characters so its JSON value stays within the 32,768 bytes the server takes', () => {
    const cases = [
      ['ascii', 'a'.repeat(40000), 32766],
      ['quotes escape to two bytes', '"'.repeat(20000), 16383],
      ['three-byte letters', 'ن'.repeat(20000).replace(/ن/g, '語'), 10922],
      ['emoji are never split', '😀'.repeat(9000), 8191],
    ];
    for (const [name, text, length] of cases) {
      const fit = fitText(text);
      assert.equal(Array.from(fit.text).length, length, name);
      assert.ok(valueBytes(fit.text) <= MAX_VALUE_BYTES, name);
      assert.equal(fit.left, MAX_VALUE_BYTES - valueBytes(fit.text), name);
    }
    assert.equal(MAX_VALUE_BYTES, 32768);
    assert.deepEqual(fitText('pendek'), { text: 'pendek', left: MAX_VALUE_BYTES - 8 });
  });

  test('cleared answers are null; chosen options sorted', () => {
    assert.equal(cleanValue(''), null);
    assert.equal(cleanValue([]), null);
    assert.equal(cleanValue(undefined), null);
    assert.deepEqual(cleanValue([9, 3, 3, 5]), [3, 5, 9]);
    assert.equal(cleanValue(0), 0);
  });

  test('text kept from a page that went becomes a change only over an older, different answer', () => {
    const stored = (value, savedAt) => ({ value, savedAt });
    const cases = [
      ['nothing stored yet', undefined, 'Jakarta', 100, true],
      ['nothing stored, nothing typed', undefined, '', 100, false],
      ['typed after the stored answer', stored('jakarta', 50), 'Jakarta Pusat', 100, true],
      ['cleared after the stored answer', stored('jakarta', 50), '', 100, true],
      ['the same text was stored', stored('Jakarta Pusat', 50), 'Jakarta Pusat', 100, false],
      ['a newer answer was stored since', stored('Bandung', 150), 'Jakarta', 100, false],
      ['an empty text over nothing', stored(null, 50), '', 100, false],
    ];
    for (const [name, row, text, typedAt, applies] of cases) assert.equal(keptTextApplies(row, text, typedAt), applies, name);
  });

  test('retries back off from 2 s to 30 s with up to 1 s of jitter', () => {
    assert.deepEqual([1, 2, 3, 4, 5, 6, 9].map((n) => backoffDelay(n, 0)), [2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    assert.equal(backoffDelay(1, 0.999), 2999);
  });

  test('the minutes a proctor added, read from where the deadline moved', () => {
    const MIN = 60_000;
    const now = 1_000_000_000;
    const cases = [
      ['ten minutes onto a running deadline', now + 5 * MIN, now + 15 * MIN, 10],
      ['onto a deadline already past, still within the tolerance', now - 30_000, now - 30_000 + 5 * MIN, 5],
      ['a timed-out attempt reopened from the moment of the addition', now - 10 * MIN, now - 4_000 + 5 * MIN, 5],
      ['the deadline brought forward (a finish)', now + 5 * MIN, now, 0],
      ['unchanged', now + 5 * MIN, now + 5 * MIN, 0],
    ];
    for (const [name, before, after, minutes] of cases) assert.equal(addedMinutes(before, after, now), minutes, name);
  });
});
