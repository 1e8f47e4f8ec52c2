// The server's answers against the shapes the pages read (web/src/shared/contract): the student's
// whole exam path, the proctor's monitor and the exam results, taken from a running server and
// checked with the very schemas the pages take their types from. Each check also renames, one at a
// time, every field the schema requires and expects the schema to refuse the result: a field the
// pages read cannot be renamed on the server without failing here.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { api } from './harness.mjs';
import { arrangeExam, startTavi } from './student-exam.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const require = createRequire(resolve(web, 'package.json'));
const vitePackage = require.resolve('vite/package.json');
const viteEntry = resolve(dirname(vitePackage), require(vitePackage).exports['.'].import);
const { runnerImport } = await import(pathToFileURL(viteEntry).href);
const load = async (file) => (await runnerImport(resolve(web, file), { root: web, logLevel: 'silent' })).module;
const shapes = await load('src/shared/contract/shapes.ts');
const { LIMITS, CODES, apiPath } = await load('src/shared/contract/api.ts');
const v = await import(pathToFileURL(require.resolve('valibot')).href);

// The paths (below `value`) of every field that `schema` requires and `value` holds, through
// nested objects and the first element of each list.
function requiredFields(schema, value, path = []) {
  if (value === null || value === undefined) return [];
  switch (schema.type) {
    case 'optional':
    case 'nullable':
      return requiredFields(schema.wrapped, value, path);
    case 'array':
      return value.length > 0 ? requiredFields(schema.item, value[0], [...path, 0]) : [];
    case 'object': {
      const out = [];
      for (const [key, entry] of Object.entries(schema.entries)) {
        if (!(key in value)) continue;
        if (entry.type !== 'optional') out.push([...path, key]);
        out.push(...requiredFields(entry, value[key], [...path, key]));
      }
      return out;
    }
    default:
      return [];
  }
}

function renamed(value, path) {
  const copy = structuredClone(value);
  let at = copy;
  for (const step of path.slice(0, -1)) at = at[step];
  const key = path[path.length - 1];
  at[key + '_lama'] = at[key];
  delete at[key];
  return copy;
}

// The answer matches the shape, and the shape notices each of its required fields going missing.
function expectShape(schema, value, label) {
  const result = v.safeParse(schema, value);
  assert.ok(result.success, `${label}: ${JSON.stringify(result.issues?.map((i) => [v.getDotPath(i), i.message]))}\n${JSON.stringify(value)}`);
  const fields = requiredFields(schema, value);
  assert.ok(fields.length > 0, `${label}: the shape names no field`);
  for (const path of fields) {
    assert.equal(v.safeParse(schema, renamed(value, path)).success, false, `${label}: renaming ${path.join('.')} went unnoticed`);
  }
}

async function call(server, method, path, token, body, status = 200) {
  const res = await api(server, method, path, { token, body });
  assert.equal(res.status, status, `${method} ${path}: ${res.text}`);
  return res.json;
}

describe('the server answers in the shapes the pages read', () => {
  const student = { participant_no: 'K-001', name: 'Kirana Putri', password: 'kirana1' };
  let server;
  let exam;

  before(async () => {
    server = await startTavi();
    exam = await arrangeExam(server, { students: [student] });
  });
  after(async () => server?.stop());

  test('the student exam path, the monitor and the results', async () => {
    const login = await call(server, 'POST', apiPath('studentLogin'), null, { participant_no: student.participant_no, password: student.password });
    expectShape(shapes.LoginResponseSchema, login, 'login');
    const token = login.token;

    expectShape(shapes.MeResponseSchema, await call(server, 'GET', apiPath('studentMe'), token), 'me');
    const before = await call(server, 'GET', apiPath('studentExam'), token);
    expectShape(shapes.ExamResponseSchema, before, 'exam before the start');
    expectShape(shapes.RoomResponseSchema, await call(server, 'GET', apiPath('studentRoom'), token), 'room');

    const start = await call(server, 'POST', apiPath('studentStart'), token, { token: exam.token, exam_id: before.exam.exam_id });
    expectShape(shapes.StartResponseSchema, start, 'start');
    const id = start.attempt.id;

    const paper = await call(server, 'GET', apiPath('studentPaper', { id }), token);
    expectShape(shapes.PaperSchema, paper, 'paper');
    assert.ok(paper.questions.some((q) => q.image), 'the paper shows the picture');
    const manifest = await call(server, 'GET', apiPath('studentMediaManifest', { id: before.exam.exam_id }), token);
    expectShape(shapes.MediaManifestSchema, manifest, 'media manifest');
    const image = await fetch(server.url + apiPath('studentMedia', { hash: manifest.images[0].hash }), { headers: { Authorization: 'Bearer ' + token } });
    assert.equal(image.status, 200);

    const [single, multiple, , short] = paper.questions;
    const answers = [
      { question_id: single.id, value: single.options[0].id, flagged: false, client_seq: 1 },
      { question_id: multiple.id, value: multiple.options.map((o) => o.id), flagged: true, client_seq: 2 },
      { question_id: short.id, value: 'Jakarta', flagged: false, client_seq: 3 },
    ];
    expectShape(shapes.AnswersResponseSchema, await call(server, 'POST', apiPath('studentAnswers', { id }), token, { answers }), 'answer batch');
    expectShape(shapes.SavedSchema, await call(server, 'GET', apiPath('studentAnswers', { id }), token), 'official answers');

    const beat = await call(server, 'POST', apiPath('studentHeartbeat'), token, { pending: 0, attempt_id: id });
    assert.ok(beat.attempt, 'a heartbeat that names the attempt gets its state');
    expectShape(shapes.HeartbeatResponseSchema, beat, 'heartbeat');
    expectShape(shapes.LockResponseSchema, await call(server, 'POST', apiPath('studentViolation', { id }), token, { duration_ms: 1000 }), 'violation');
    expectShape(shapes.LockResponseSchema, await call(server, 'GET', apiPath('studentLock', { id }), token), 'lock');
    expectShape(shapes.ExamResponseSchema, await call(server, 'GET', apiPath('studentExam'), token), 'exam while working');

    const monitor = await call(server, 'GET', apiPath('proctorMonitor'), exam.staff);
    expectShape(shapes.MonitorResponseSchema, monitor, 'monitor');
    assert.equal(monitor.groups[0].students[0].participant_no, student.participant_no);

    expectShape(shapes.FinishResponseSchema, await call(server, 'POST', apiPath('studentFinish', { id }), token, { last_client_seq: 3 }), 'finish');
    const afterFinish = await call(server, 'GET', apiPath('studentExam'), token);
    expectShape(shapes.ExamResponseSchema, afterFinish, 'exam after finishing');
    assert.equal(afterFinish.attempt.status, 'finished');

    const results = await call(server, 'GET', apiPath('examResults', { id: exam.exam }), exam.admin);
    expectShape(shapes.ExamResultsResponseSchema, results, 'results');
    assert.ok(results.results.rows[0].cell, 'the finished attempt has its cell');
    expectShape(shapes.ExamResultsResponseSchema, await call(server, 'GET', apiPath('teacherExamResults', { id: exam.exam }), exam.staff), 'teacher results');

    // The codes the pages act on, as the server sends them.
    const over = await api(server, 'GET', apiPath('studentPaper', { id }), { token });
    expectShape(shapes.ErrorBodySchema, over.json, 'error');
    assert.equal(over.json.error.code, CODES.examOver);
    const anonymous = await api(server, 'GET', apiPath('proctorMonitor'));
    assert.equal(anonymous.status, 401);
    assert.equal(anonymous.json.error.code, CODES.loginNeeded);
    const again = await api(server, 'POST', '/api/setup', {
      body: { school_name: 'SMA Lain', mode: 'lan', server_url: 'http://192.168.1.10', zone: 'WIB', admin_username: 'kedua', admin_name: 'Kedua', admin_password: 'rahasia-456' },
    });
    assert.equal(again.json?.error?.code, CODES.setupDone, again.text);
  });

  test('an answer of exactly the limit the page enforces is accepted, one byte more is refused', async () => {
    const other = { participant_no: 'K-002', name: 'Kemal', password: 'kemal12' };
    const made = await call(server, 'POST', '/api/panel/admin/students', exam.admin, { ...other, class_name: 'XI-1', room: 'Lab 1' });
    other.password = made.password || other.password;
    const { token } = await call(server, 'POST', apiPath('studentLogin'), null, { participant_no: other.participant_no, password: other.password });
    const { attempt } = await call(server, 'POST', apiPath('studentStart'), token, { token: exam.token, exam_id: exam.exam });
    const paper = await call(server, 'GET', apiPath('studentPaper', { id: attempt.id }), token);
    const essay = paper.questions.find((q) => q.type === 'essay');
    // A JSON string's text is its characters and two quotes.
    const text = (bytes) => 'a'.repeat(bytes - 2);
    const send = (value, seq) =>
      api(server, 'POST', apiPath('studentAnswers', { id: attempt.id }), {
        token,
        body: { answers: [{ question_id: essay.id, value, flagged: false, client_seq: seq }] },
      });
    assert.equal((await send(text(LIMITS.answerValueBytes), 1)).status, 200);
    const over = await send(text(LIMITS.answerValueBytes + 1), 2);
    assert.equal(over.status, 400, over.text);
  });
});
