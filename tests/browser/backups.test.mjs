// Backups and server health in the staff panel: an administrator makes a backup, downloads it,
// sets the schedule (a wrong number gets the server's message), deletes the backup, and reads the
// health page.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBrowser, setupThroughApi, snap, startServer, staffLogin } from './harness.mjs';

describe('backups and server health', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    await setupThroughApi(server);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('an administrator backs up, downloads, schedules and deletes', async () => {
    const page = await browser.page();
    await staffLogin(page, server.url, 'admin', 'rahasia-123');
    const nav = page.getByRole('navigation', { name: 'Menu panel' });
    await nav.getByRole('link', { name: 'Backup', exact: true }).click();
    await page.getByRole('heading', { name: 'Backup', exact: true }).waitFor();
    // A fresh server makes its first scheduled backup within seconds of the setup.
    await page.getByLabel('Status backup otomatis').waitFor();

    await page.getByRole('button', { name: 'Backup sekarang' }).click();
    await page.getByRole('status').filter({ hasText: /^Backup selesai: tavi-backup-\d{8}-\d{6}-manual\.zip/ }).waitFor();
    const [name] = readdirSync(join(server.dataDir, 'backup')).filter((n) => n.endsWith('-manual.zip'));
    assert.match(name, /^tavi-backup-\d{8}-\d{6}-manual\.zip$/);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: `Unduh ${name}` }).click(),
    ]);
    assert.equal(download.suggestedFilename(), name);
    const saved = readFileSync(await download.path());
    assert.deepEqual(saved, readFileSync(join(server.dataDir, 'backup', name)));

    const schedule = page.getByRole('form', { name: 'Jadwal backup' });
    await schedule.getByLabel('Backup otomatis yang disimpan').fill('0');
    await schedule.getByRole('button', { name: 'Simpan jadwal' }).click();
    await schedule.getByRole('alert').filter({ hasText: 'Jumlah backup yang disimpan harus 1 sampai 100.' }).waitFor();
    await schedule.getByLabel('Backup otomatis', { exact: true }).selectOption('0');
    await schedule.getByLabel('Backup otomatis yang disimpan').fill('3');
    await schedule.getByRole('button', { name: 'Simpan jadwal' }).click();
    await schedule.getByRole('status').filter({ hasText: 'Jadwal tersimpan.' }).waitFor();
    await page.getByLabel('Status backup otomatis').getByText('mati', { exact: true }).waitFor();
    await snap(page, 'backup-daftar');

    await page.getByRole('button', { name: `Hapus ${name}` }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Hapus backup' }).click();
    await page.getByRole('status').filter({ hasText: `Backup ${name} dihapus.` }).waitFor();
    await page.getByRole('button', { name: `Unduh ${name}` }).waitFor({ state: 'detached' });
    assert.ok(!readdirSync(join(server.dataDir, 'backup')).includes(name));
  });

  test('the health page shows the server at a glance', async () => {
    // Still logged in from the test before.
    const page = await browser.page();
    await page.goto(server.url + '/panel');
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Kesehatan server' }).click();
    await page.getByRole('heading', { name: 'Kesehatan server' }).waitFor();
    await page.getByText('Siswa online', { exact: true }).waitFor();
    await page.getByText(/bebas$/).waitFor();
    await page.getByRole('img', { name: 'Prosesor (%), satu jam terakhir' }).waitFor();
    await snap(page, 'kesehatan-server');
    assert.deepEqual(browser.errors, []);
  });
});
