// Rooms, students and login cards in the staff panel: an administrator sets up a room with two
// students and prints their cards; the room's proctor opens it and reads the token off the page.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, startServer, staffLogin } from './harness.mjs';

const ADMIN = { username: 'admin', password: 'rahasia-123' };
const TOKEN = /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{6}$/;

describe('rooms and login cards', () => {
  let server;
  let browser;
  let adminToken;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    adminToken = await setupThroughApi(server);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const login = (page, username, password) => staffLogin(page, server.url, username, password);

  async function logout(page) {
    await page.getByRole('button', { name: 'Keluar' }).click();
    await page.getByRole('heading', { name: 'Masuk panel staf' }).waitFor();
  }

  test('an administrator makes a room with two students and prints their cards', async () => {
    const page = await browser.page();
    await login(page, ADMIN.username, ADMIN.password);
    const nav = page.getByRole('navigation', { name: 'Menu panel' });
    const dialog = page.getByRole('dialog');

    await nav.getByRole('link', { name: 'Ruang', exact: true }).click();
    await page.getByRole('heading', { name: 'Ruang', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Tambah ruang' }).click();
    await dialog.getByLabel('Nama ruang').fill('  Lab   1 ');
    await dialog.getByRole('button', { name: 'Simpan ruang' }).click();
    await page.locator('tr[data-room="Lab 1"]').waitFor();
    // The same name twice: the server's message in the dialog.
    await page.getByRole('button', { name: 'Tambah ruang' }).click();
    await dialog.getByLabel('Nama ruang').fill('Lab 1');
    await dialog.getByRole('button', { name: 'Simpan ruang' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Nama ruang ini sudah dipakai.' }).waitFor();
    await dialog.getByRole('button', { name: 'Batal' }).click();
    await snap(page, 'ruang-daftar');

    await nav.getByRole('link', { name: 'Siswa', exact: true }).click();
    await page.getByRole('heading', { name: 'Siswa', exact: true }).waitFor();
    const passwords = {};
    for (const [no, name, password] of [
      ['2024-001', 'Ani Lestari', ''],
      ['2024-002', 'Budi Santoso', 'budi12'],
    ]) {
      await page.getByRole('button', { name: 'Tambah siswa' }).click();
      await dialog.getByLabel('Nomor peserta').fill(no);
      await dialog.getByLabel('Nama lengkap').fill(name);
      await dialog.getByLabel('Kelas').fill('IX-1');
      await dialog.getByLabel('Ruang ujian').selectOption('Lab 1');
      await dialog.getByLabel('Password (boleh kosong)').fill(password);
      await dialog.getByRole('button', { name: 'Simpan siswa' }).click();
      const shown = dialog.locator('#new-student-password');
      await shown.waitFor();
      passwords[no] = (await shown.textContent()).trim();
      await dialog.getByRole('button', { name: 'Selesai' }).click();
      await page.locator(`tr[data-participant="${no}"]`).waitFor();
    }
    assert.match(passwords['2024-001'], /^[abcdefghjkmnpqrstuvwxyz23456789]{6}$/);
    assert.equal(passwords['2024-002'], 'budi12');

    // A number already taken: the server's message in the dialog.
    await page.getByRole('button', { name: 'Tambah siswa' }).click();
    await dialog.getByLabel('Nomor peserta').fill('2024-001');
    await dialog.getByLabel('Nama lengkap').fill('Orang Lain');
    await dialog.getByLabel('Kelas').fill('IX-1');
    await dialog.getByRole('button', { name: 'Simpan siswa' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Nomor peserta ini sudah dipakai siswa lain.' }).waitFor();
    await dialog.getByRole('button', { name: 'Batal' }).click();
    await snap(page, 'siswa-daftar');

    await page.getByRole('button', { name: /^IX-1/ }).click();
    await page.getByRole('link', { name: 'Cetak kartu login IX-1' }).click();
    await page.waitForURL('**/panel/kartu?kelas=IX-1');
    const cards = page.locator('.login-card');
    await cards.nth(1).waitFor();
    assert.equal(await cards.count(), 2);
    for (const [i, no] of ['2024-001', '2024-002'].entries()) {
      const text = await cards.nth(i).textContent();
      assert.ok(text.includes(no) && text.includes(passwords[no]) && text.includes('Lab 1'), text);
      assert.ok(text.includes('http://192.168.1.10'), 'the card names the server address from the settings');
    }
    // On paper only the cards: no menu, no buttons.
    await page.emulateMedia({ media: 'print' });
    assert.equal(await nav.isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Cetak' }).isVisible(), false);
    assert.equal(await cards.first().isVisible(), true);
    await page.emulateMedia({ media: 'screen' });
    await snap(page, 'kartu-login');

    const students = await api(server, 'GET', '/api/panel/admin/rooms', { token: adminToken });
    assert.equal(students.json.rooms[0].students, 2);
    await logout(page);
    await page.close();
  });

  test("the room's proctor opens it and sees its token", async () => {
    const created = await api(server, 'POST', '/api/panel/admin/staff', {
      token: adminToken,
      body: { username: 'bu.rina', name: 'Rina Pengawas', roles: ['proktor'] },
    });
    assert.equal(created.status, 200, created.text);
    // Sessions have no page yet: today's session with the proctor in Lab 1 goes in through SQL.
    const now = Date.now();
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 5000',
      join(server.dataDir, 'tavi.db'),
      `INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (1, 'PTS', 'Matematika', 90, ${now});
       INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'Sesi 1', ${now - 3600000}, ${now + 3600000});
       INSERT INTO session_rooms (session_id, room_id, proctor) SELECT 1, id, 'bu.rina' FROM rooms WHERE name = 'Lab 1';`,
    ]);

    const page = await browser.page(PHONE);
    await login(page, 'bu.rina', created.json.password);
    await page.goto(server.url + '/panel/ruang-ujian');
    const room = page.locator('article[data-room="Lab 1"]');
    await room.waitFor();
    assert.match(await room.textContent(), /2 siswa/);
    await page.getByRole('button', { name: 'Buka ruang Lab 1' }).click();
    const token = page.getByLabel('Token Lab 1', { exact: true });
    await token.waitFor();
    assert.match((await token.textContent()).trim(), TOKEN);
    assert.match(await room.textContent(), /Berganti pukul/);
    await snap(page, 'ruang-token');

    await page.getByLabel('Interval token Lab 1').selectOption('0');
    await room.getByText('Token hanya berganti bila dirotasi manual.').waitFor();
    // Closing stops new starts, so it is asked first.
    await page.getByRole('button', { name: 'Tutup ruang Lab 1' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Tutup ruang' }).click();
    await page.getByRole('button', { name: 'Buka ruang Lab 1' }).waitFor();
    await page.close();
  });
});
