// Students by spreadsheet, as a school takes the path: the template is downloaded, filled in a
// spreadsheet program (openpyxl here), uploaded for a preview and saved; then new passwords for a
// selection of the list, and the promotion of a class.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, setupThroughApi, soon, staffLogin, startServer } from './harness.mjs';

const fill = `
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Siswa"]
ws.delete_rows(2, 3)
ws.append([1, "0101", "Ani Lestari", "IX-1", None, "kunci11"])
ws.append([2, "0102", "Budi Santoso", "IX-1", None, None])
ws.append([3, "0103", "Citra Dewi", "IX-1", "Ruang Tidak Ada", None])
wb.save(sys.argv[2])
`;

describe('students by spreadsheet', () => {
  let server;
  let browser;
  let token;
  let work;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    token = await setupThroughApi(server);
    work = mkdtempSync(join(tmpdir(), 'tavi-sheets-'));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('template, fill, preview, save', async () => {
    const page = await browser.page();
    await staffLogin(page, server.url, 'admin', 'rahasia-123');
    await page.goto(server.url + '/panel/siswa');
    await page.getByRole('link', { name: 'Import dari Excel' }).click();
    await page.getByRole('heading', { name: 'Import siswa dari Excel' }).waitFor();

    const downloading = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Unduh template' }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), 'template-siswa-tavi.xlsx');
    const template = join(work, 'template.xlsx');
    await download.saveAs(template);
    const filled = join(work, 'siswa.xlsx');
    execFileSync('/usr/bin/python3', ['-c', fill, template, filled]);

    await page.getByLabel('Pilih file Excel (.xlsx)').setInputFiles(filled);
    await soon(async () => assert.match(await page.locator('.import-counts').innerText(), /2 baru · 0 diperbarui \(0 pindah kelas\) · 1 gagal/));
    const failed = page.locator('tr[data-row="4"]');
    assert.match(await failed.innerText(), /Ruang "Ruang Tidak Ada" belum ada/);
    await page.getByRole('button', { name: 'Simpan 2 siswa' }).click();
    await page.getByText('Tersimpan: 2 siswa baru, 0 diperbarui.').waitFor();

    const login = await api(server, 'POST', '/api/student/login', { body: { participant_no: '0101', password: 'kunci11' } });
    assert.equal(login.status, 200, login.text);
    await page.close();
  });

  test('new passwords for a selection, and the promotion of a class', async () => {
    // The browser keeps the login of the test before.
    const page = await browser.page();
    await page.goto(server.url + '/panel/siswa');
    await page.getByLabel('Pilih Ani Lestari').check();
    await page.getByLabel('Pilih Budi Santoso').check();
    await page.getByRole('button', { name: 'Reset password terpilih' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Reset password' }).click();
    await page.getByText(/^2 siswa mendapat password baru\. Cetak ulang kartu login kelas IX-1\./).waitFor();
    const old = await api(server, 'POST', '/api/student/login', { body: { participant_no: '0101', password: 'kunci11' } });
    assert.equal(old.status, 401, old.text);

    await page.getByRole('button', { name: 'Kenaikan kelas' }).click();
    const dialog = page.getByRole('dialog');
    // "IX-1" suggests "X-1".
    assert.equal(await dialog.getByLabel('Kelas tujuan IX-1').inputValue(), 'X-1');
    await dialog.getByRole('button', { name: 'Jalankan kenaikan kelas' }).click();
    await page.getByText('Kenaikan kelas tersimpan: 2 siswa naik kelas, 0 siswa lulus (dinonaktifkan).').waitFor();
    const list = await api(server, 'GET', '/api/panel/admin/students?class=X-1', { token });
    assert.equal(list.json.students.length, 2);
    assert.deepEqual(browser.errors, []);
    assert.deepEqual(browser.outside, []);
    await page.close();
  });
});
