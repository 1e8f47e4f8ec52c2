// Students and rooms as an administrator types them: typed participant numbers that do not exist
// are named after a room assignment, and a class or room name that differs from an existing one
// only in case or spacing is questioned before it becomes a second class or room.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, startServer } from './harness.mjs';

describe('students and rooms by name', () => {
  let server;
  let browser;
  let adminToken;
  let page;
  const fetched = [];

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    adminToken = await setupThroughApi(server);
    assert.equal((await api(server, 'POST', '/api/panel/admin/rooms', { token: adminToken, body: { name: 'Lab Komputer 1' } })).status, 200);
    for (const no of ['2025-001', '2025-002', '2025-003']) {
      const res = await api(server, 'POST', '/api/panel/admin/students', {
        token: adminToken,
        body: { participant_no: no, name: `Siswa ${no}`, class_name: 'X IPA 1', room: '', password: '' },
      });
      assert.equal(res.status, 200, res.text);
    }
    page = await browser.page();
    page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
    await page.goto(server.url + '/panel/login');
    await page.getByLabel('Username').fill('admin');
    await page.getByLabel('Password', { exact: true }).fill('rahasia-123');
    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('heading', { name: /^Halo, / }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const roomOf = async (no) =>
    (await api(server, 'GET', '/api/panel/admin/students', { token: adminToken })).json.students.find((s) => s.participant_no === no).room;

  test('typed numbers that do not exist are named, and a class is one way or the other', async () => {
    await page.goto(server.url + '/panel/ruang');
    const dialog = page.getByRole('dialog');
    const assign = async () => {
      await page.getByRole('button', { name: 'Atur siswa Lab Komputer 1' }).click();
      await dialog.getByLabel('Nomor peserta tertentu').check();
      // Typing numbers replaces the class list: there is no class left to be silently ignored.
      assert.equal(await dialog.getByLabel('Kelas', { exact: true }).count(), 0);
    };

    // Nothing known: nothing moves and the dialog says which numbers it did not find.
    await assign();
    await dialog.getByLabel('Nomor peserta', { exact: true }).fill('2025-999  2025-998');
    await dialog.getByRole('button', { name: 'Pindahkan siswa' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Nomor peserta tidak dikenal: 2025-999, 2025-998.' }).waitFor();
    await snap(page, 'ruang-nomor-tidak-dikenal');
    await dialog.getByRole('button', { name: 'Batal' }).click();

    await assign();
    await dialog.getByLabel('Nomor peserta', { exact: true }).fill('2025-001, 2025-999\n2025-002 abc 2025-001');
    await dialog.getByRole('button', { name: 'Pindahkan siswa' }).click();
    await page.getByRole('status').filter({ hasText: '2 siswa dipindah ke Lab Komputer 1.' }).waitFor();
    await page.getByRole('status').filter({ hasText: '2 nomor peserta tidak dikenal dan dilewati: 2025-999, abc.' }).waitFor();
    assert.equal(await roomOf('2025-001'), 'Lab Komputer 1');
    assert.equal(await roomOf('2025-003'), '');

    // The class way still moves a whole class.
    await page.getByRole('button', { name: 'Atur siswa Lab Komputer 1' }).click();
    await dialog.getByLabel('Kelas', { exact: true }).selectOption('X IPA 1');
    await dialog.getByRole('button', { name: 'Pindahkan siswa' }).click();
    await page.getByRole('status').filter({ hasText: /siswa dipindah ke Lab Komputer 1\./ }).waitFor();
    assert.equal(await roomOf('2025-003'), 'Lab Komputer 1');
  });

  test('a class or room name that differs only in case or spacing is questioned', async () => {
    const dialog = page.getByRole('dialog');
    await page.goto(server.url + '/panel/siswa');
    const add = async (no, className) => {
      await page.getByRole('button', { name: 'Tambah siswa' }).click();
      await dialog.getByLabel('Nomor peserta').fill(no);
      await dialog.getByLabel('Nama lengkap').fill(`Siswa ${no}`);
      await dialog.getByLabel('Kelas').fill(className);
      await dialog.getByRole('button', { name: 'Simpan siswa' }).click();
    };
    const classOf = async (no) =>
      (await api(server, 'GET', '/api/panel/admin/students', { token: adminToken })).json.students.find((s) => s.participant_no === no)
        ?.class_name;

    // Taking the existing class.
    await add('2025-004', 'x  ipa 1');
    const question = dialog.getByRole('status').filter({ hasText: 'Sudah ada kelas X IPA 1' });
    await question.waitFor();
    await snap(page, 'siswa-kelas-mirip');
    assert.equal(await classOf('2025-004'), undefined, 'nothing is saved before the answer');
    await question.getByRole('button', { name: 'Pakai X IPA 1' }).click();
    await dialog.locator('#new-student-password').waitFor();
    await dialog.getByRole('button', { name: 'Selesai' }).click();
    assert.equal(await classOf('2025-004'), 'X IPA 1');

    // Keeping the typed one on purpose; an exact name or a new one is not questioned.
    await add('2025-005', 'XIPA1');
    await dialog.getByRole('button', { name: 'Tetap simpan “XIPA1”' }).click();
    await dialog.getByRole('button', { name: 'Selesai' }).click();
    assert.equal(await classOf('2025-005'), 'XIPA1');
    for (const [no, className] of [
      ['2025-006', ' X IPA 1 '],
      ['2025-007', 'X IPA 2'],
    ]) {
      await add(no, className);
      await dialog.getByRole('button', { name: 'Selesai' }).click();
      assert.equal(await classOf(no), className.trim());
    }

    // Rooms: the near name is asked about, and Batal makes nothing.
    await page.goto(server.url + '/panel/ruang');
    await page.getByRole('button', { name: 'Tambah ruang' }).click();
    await dialog.getByLabel('Nama ruang').fill('lab komputer 1');
    await dialog.getByRole('button', { name: 'Simpan ruang' }).click();
    await dialog.getByRole('status').filter({ hasText: 'Sudah ada ruang Lab Komputer 1' }).getByRole('button', { name: 'Batal' }).click();
    const rooms = await api(server, 'GET', '/api/panel/admin/rooms', { token: adminToken });
    assert.deepEqual(
      rooms.json.rooms.map((r) => r.name),
      ['Lab Komputer 1'],
    );
    await page.setViewportSize(PHONE);
    await page.goto(server.url + '/panel/siswa');
    await page.locator('tr[data-participant="2025-001"]').waitFor();
    await snap(page, 'siswa-daftar-kelas');
  });

  test('pages without questions never load the question renderer', () => {
    assert.ok(fetched.some((p) => p.startsWith('/assets/panel-')), 'the panel itself was loaded');
    assert.deepEqual(
      fetched.filter((p) => /^\/assets\/(markup|Bank|QuestionEditor)-/.test(p)),
      [],
    );
  });
});
