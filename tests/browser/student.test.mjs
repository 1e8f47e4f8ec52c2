// The student app: login with participant number and password, the identity page, logout, and
// the server's messages for refused logins.
//
// The student is created through the administrator's API (POST /api/panel/admin/students) unless
// TAVI_STUDENT_FIXTURE names another way:
//   TAVI_STUDENT_FIXTURE=api       the API, as without the variable
//   TAVI_STUDENT_FIXTURE=<command> run the command through the shell with TAVI_URL, TAVI_DATA and
//                                  TAVI_ADMIN_TOKEN set; its last line of output is the student as
//                                  JSON: {"participant_no": "...", "password": "...", "name": "..."}

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, startServer } from './harness.mjs';

const fixture = process.env.TAVI_STUDENT_FIXTURE || 'api';

async function createStudent(server, adminToken) {
  if (fixture === 'api') {
    const student = { participant_no: '2024-001', name: 'Budi Santoso', class_name: 'XII IPA 1', room: '', password: 'budi12' };
    const res = await api(server, 'POST', '/api/panel/admin/students', { token: adminToken, body: student });
    if (res.status !== 200) throw new Error(`creating the student failed: ${res.status} ${res.text}`);
    return { participant_no: student.participant_no, password: res.json.password || student.password, name: student.name };
  }
  const out = execFileSync('/bin/sh', ['-c', fixture], {
    env: { ...process.env, TAVI_URL: server.url, TAVI_DATA: server.dataDir, TAVI_ADMIN_TOKEN: adminToken },
    encoding: 'utf8',
  });
  return JSON.parse(out.trim().split('\n').pop());
}

describe('student app', () => {
  let server;
  let browser;
  let student;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    student = await createStudent(server, await setupThroughApi(server));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function fillLogin(page, participantNo, password) {
    await page.getByLabel('Nomor peserta').fill(participantNo);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Masuk' }).click();
  }

  test('a login refused because the server is busy is tried again by the page itself', async () => {
    const page = await browser.page(PHONE);
    await page.goto(server.url + '/');
    // The first two tries meet a server busy with a whole school's passwords.
    let refused = 0;
    await page.route('**/api/student/login', (route) => {
      if (refused++ >= 2) return route.continue();
      return route.fulfill({
        status: 503,
        headers: { 'Content-Type': 'application/json', 'Retry-After': '1' },
        body: JSON.stringify({ error: { code: 'server_sibuk', message: 'Server sedang sibuk melayani banyak perangkat. Coba lagi sebentar.' } }),
      });
    });
    await fillLogin(page, student.participant_no, student.password);
    await page.getByRole('status').filter({ hasText: 'Banyak peserta sedang masuk bersamaan' }).waitFor();
    await page.getByTestId('student-name').filter({ hasText: student.name }).waitFor({ timeout: 15000 });
    assert.equal(refused, 3);
    assert.equal(await page.getByRole('alert').count(), 0, 'no error was shown on the way');
    await page.getByRole('button', { name: 'Keluar' }).click();
    await page.getByRole('heading', { name: 'Masuk ujian' }).waitFor();
    await page.close();
  });

  test('refused logins show the server messages; a good one shows the student, logout returns to login', async () => {
    const page = await browser.page(PHONE);
    await page.goto(server.url + '/');
    await page.getByRole('heading', { name: 'Masuk ujian' }).waitFor();
    await snap(page, 'siswa-login');

    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('alert').filter({ hasText: 'Isi nomor peserta dan password.' }).waitFor();

    await fillLogin(page, student.participant_no, 'bukan-ini');
    await page.getByRole('alert').filter({ hasText: 'Nomor peserta atau password salah. Periksa lagi kartu ujianmu.' }).waitFor();
    await snap(page, 'siswa-login-salah');

    // Blanks around the number, as typed from a card, still log in.
    await fillLogin(page, ` ${student.participant_no} `, student.password);
    await page.getByTestId('student-name').filter({ hasText: student.name }).waitFor();
    await snap(page, 'siswa-identitas');

    // A second device is refused while this session lives.
    const otherDevice = await openBrowser();
    try {
      const second = await otherDevice.page(PHONE);
      await second.goto(server.url + '/');
      await fillLogin(second, student.participant_no, student.password);
      await second.getByRole('alert').filter({ hasText: 'Akun ini masih dipakai di perangkat lain.' }).waitFor();
    } finally {
      await otherDevice.close();
    }

    // A reload keeps the session.
    await page.reload();
    await page.getByTestId('student-name').filter({ hasText: student.name }).waitFor();

    await page.getByRole('button', { name: 'Keluar' }).click();
    await page.getByRole('heading', { name: 'Masuk ujian' }).waitFor();
    const again = await api(server, 'POST', '/api/student/login', {
      body: { participant_no: student.participant_no, password: student.password },
    });
    assert.equal(again.status, 200, 'logout ended the session on the server');
    await page.close();
  });

  test('no page loads anything from outside the server', () => {
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  });
});
