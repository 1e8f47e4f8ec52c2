// The staff panel against a fresh server: the first-run wizard, the administrator's work on staff
// accounts and settings, and what a teacher may see.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, snap, startServer } from './harness.mjs';

const ADMIN = { username: 'admin', name: 'Admin Sekolah', password: 'rahasia-123' };
const TEACHER = { username: 'bu.sari', name: 'Sari Wulandari' };
const PASSWORD_ALPHABET = /^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/;

describe('staff panel', () => {
  let server;
  let browser;
  let teacherPassword;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function fillLogin(page, username, password) {
    await page.getByLabel('Username').fill(username);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Masuk' }).click();
  }

  async function logout(page) {
    await page.getByRole('button', { name: 'Keluar' }).click();
    await page.getByRole('heading', { name: 'Masuk panel staf' }).waitFor();
  }

  test('a fresh server sends the first visitor to the setup wizard, which creates the administrator', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/');
    await page.waitForURL('**/panel/setup');
    await page.getByRole('heading', { name: 'Selamat datang!' }).waitFor();
    await snap(page, 'setup-1-sekolah');

    // Step 1 cannot be passed with an empty school name.
    await page.getByRole('button', { name: 'Lanjut' }).click();
    await page.getByRole('alert').filter({ hasText: 'Nama sekolah harus diisi (maks. 100 karakter).' }).waitFor();
    await page.getByLabel('Nama sekolah').fill('SMA Negeri 1 Contoh');
    await page.getByLabel('Nama sekolah').press('Enter');

    await page.getByRole('heading', { name: 'Jaringan' }).waitFor();
    // This server listens on 127.0.0.1 only: no address is offered, and the wizard says why.
    await page.getByText('HP dan laptop siswa belum bisa membuka server ini.').waitFor();
    assert.equal(await page.locator('.suggestions .chip').count(), 0);
    // Each step's fields are checked when leaving it, in the words the server would use.
    await page.getByLabel('Alamat server untuk siswa').fill('http://192.168.1.10/ujian');
    await page.getByRole('button', { name: 'Lanjut' }).click();
    await page.getByRole('alert').filter({ hasText: 'Alamat server tidak valid. Contoh: http://192.168.1.10' }).waitFor();
    await page.getByLabel('Alamat server untuk siswa').fill('192.168.1.10');
    await snap(page, 'setup-2-jaringan');
    await page.getByRole('button', { name: 'Lanjut' }).click();

    await page.getByRole('heading', { name: 'Akun admin pertama' }).waitFor();
    await page.getByLabel('Nama lengkap').fill(ADMIN.name);
    for (const [username, password, confirm, message] of [
      ['Admin Sekolah', ADMIN.password, ADMIN.password, 'Username 3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus.'],
      [ADMIN.username, 'pendek7', 'pendek7', 'Password minimal 8 karakter.'],
      [ADMIN.username, ADMIN.password, ADMIN.password + 'x', 'Password dan ulangan password belum sama.'],
    ]) {
      await page.getByLabel('Username').fill(username);
      await page.getByLabel('Password', { exact: true }).fill(password);
      await page.getByLabel('Ulangi password').fill(confirm);
      await page.getByRole('button', { name: 'Lanjut' }).click();
      await page.getByRole('alert').filter({ hasText: message }).waitFor();
      assert.equal(await page.getByRole('heading', { name: 'Akun admin pertama' }).count(), 1, message);
    }
    await page.getByLabel('Ulangi password').fill(ADMIN.password);
    await page.getByRole('button', { name: 'Lanjut' }).click();
    await snap(page, 'setup-4-periksa');
    await page.getByRole('button', { name: 'Selesai dan masuk' }).click();

    await page.getByRole('heading', { name: `Halo, ${ADMIN.name}` }).waitFor();
    assert.match(page.url(), /\/panel$/);
    // The warning stays on the administrator's home until the server is started for the network.
    await page.getByText('HP dan laptop siswa belum bisa membuka server ini.').waitFor();
    await snap(page, 'beranda-admin');

    assert.equal((await api(server, 'GET', '/api/setup')).json.needed, false);
    const apiLogin = await api(server, 'POST', '/api/panel/login', { body: { username: ADMIN.username, password: ADMIN.password } });
    assert.equal(apiLogin.status, 200);
    assert.deepEqual(apiLogin.json.staff.roles, ['admin']);

    // After setup the student app is served at / and the wizard sends an administrator home.
    const root = await page.goto(server.url + '/');
    assert.equal(new URL(root.url()).pathname, '/');
    await page.goto(server.url + '/panel/setup');
    await page.waitForURL('**/panel');
    await page.close();
  });

  test('the administrator creates a teacher and sees the generated password once', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel');
    // The token kept from the wizard still holds.
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Akun staf' }).click();
    await page.waitForURL('**/panel/staf');
    await page.locator('tr[data-username="admin"]').waitFor();

    await page.getByRole('button', { name: 'Tambah akun' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Username').fill('  Bu.Sari ');
    await dialog.getByLabel('Nama lengkap').fill(TEACHER.name);
    await dialog.getByRole('button', { name: 'Buat akun' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Pilih minimal satu peran: admin, guru, atau proktor.' }).waitFor();
    await dialog.getByLabel(/^Guru/).check();
    await dialog.getByRole('button', { name: 'Buat akun' }).click();

    const secret = dialog.locator('#one-time-password');
    await secret.waitFor();
    teacherPassword = (await secret.textContent()).trim();
    assert.match(teacherPassword, PASSWORD_ALPHABET);
    await snap(page, 'staf-password-sekali');
    await dialog.getByRole('button', { name: 'Sudah dicatat' }).click();

    const row = page.locator(`tr[data-username="${TEACHER.username}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), /Guru/);
    assert.ok(!(await page.content()).includes(teacherPassword), 'the password is gone once the dialog closes');

    // The same username again: the server's conflict message is shown in the dialog.
    await page.getByRole('button', { name: 'Tambah akun' }).click();
    await dialog.getByLabel('Username').fill(TEACHER.username);
    await dialog.getByLabel('Nama lengkap').fill('Orang Lain');
    await dialog.getByLabel(/^Proktor/).check();
    await dialog.getByRole('button', { name: 'Buat akun' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Username ini sudah dipakai.' }).waitFor();
    await dialog.getByRole('button', { name: 'Batal' }).click();

    // Removing the administrator role from the only administrator is refused with the server's words.
    await page.getByRole('button', { name: 'Ubah admin' }).click();
    await dialog.getByLabel(/^Admin/).uncheck();
    await dialog.getByLabel(/^Guru/).check();
    await dialog.getByRole('button', { name: 'Simpan' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Harus tetap ada minimal satu admin aktif.' }).waitFor();
    await dialog.getByRole('button', { name: 'Batal' }).click();
    await snap(page, 'staf-daftar');
    await page.close();
  });

  test('the administrator deactivates, reactivates and edits an account', async () => {
    const page = await browser.page(PHONE);
    await page.goto(server.url + '/panel/staf');
    const row = page.locator(`tr[data-username="${TEACHER.username}"]`);
    const dialog = page.getByRole('dialog');

    await page.getByRole('button', { name: `Nonaktifkan ${TEACHER.username}` }).click();
    await dialog.getByRole('button', { name: 'Nonaktifkan' }).click();
    await row.getByText('Nonaktif', { exact: true }).waitFor();
    const refused = await api(server, 'POST', '/api/panel/login', { body: { username: TEACHER.username, password: teacherPassword } });
    assert.equal(refused.status, 401, 'a deactivated account cannot log in');

    await page.getByRole('button', { name: `Aktifkan ${TEACHER.username}` }).click();
    await dialog.getByRole('button', { name: 'Aktifkan' }).click();
    await row.getByText('Aktif', { exact: true }).waitFor();

    // Adds the proctor role and takes it away again, so the teacher below is a teacher only.
    await page.getByRole('button', { name: `Ubah ${TEACHER.username}` }).click();
    await dialog.getByLabel(/^Proktor/).check();
    await dialog.getByRole('button', { name: 'Simpan' }).click();
    await page.getByRole('status').filter({ hasText: `Akun ${TEACHER.username} tersimpan.` }).waitFor();
    assert.match(await row.textContent(), /Guru, Proktor/);
    await page.getByRole('button', { name: `Ubah ${TEACHER.username}` }).click();
    await dialog.getByLabel(/^Proktor/).uncheck();
    await dialog.getByRole('button', { name: 'Simpan' }).click();
    await page.getByRole('status').filter({ hasText: `Akun ${TEACHER.username} tersimpan.` }).waitFor();
    assert.doesNotMatch(await row.textContent(), /Proktor/);

    // On a phone the menu sits behind its button and closes once a page is chosen.
    const nav = page.getByRole('navigation', { name: 'Menu panel' });
    assert.equal(await nav.isVisible(), false);
    await page.getByRole('button', { name: 'Menu' }).click();
    await snap(page, 'menu-hp');
    await nav.getByRole('link', { name: 'Pengaturan' }).click();
    await page.getByRole('heading', { name: 'Pengaturan' }).waitFor();
    await nav.waitFor({ state: 'hidden' });
    await page.close();
  });

  test('the settings page saves, shows the server message for a bad address, and draws the QR code', async () => {
    const page = await browser.page();
    // A client-side route opened directly (as after a reload) shows its page.
    await page.goto(server.url + '/panel/pengaturan');
    const name = page.getByLabel('Nama sekolah');
    await name.waitFor();
    assert.equal(await name.inputValue(), 'SMA Negeri 1 Contoh');
    assert.equal(await page.getByLabel('Alamat server untuk siswa').inputValue(), 'http://192.168.1.10');

    const qr = page.getByRole('img', { name: 'Kode QR untuk http://192.168.1.10' });
    await qr.waitFor();
    await page.waitForFunction(() => document.querySelector('img.qr')?.complete);
    assert.equal(await qr.evaluate((img) => img.naturalWidth), 512);
    await snap(page, 'pengaturan');

    await page.getByLabel('Alamat server untuk siswa').fill('ftp://10.0.0.5');
    await page.getByRole('button', { name: 'Simpan pengaturan' }).click();
    await page.getByRole('alert').filter({ hasText: 'Alamat server tidak valid. Contoh: http://192.168.1.10' }).waitFor();

    await name.fill('  SMA   Negeri 2 Contoh ');
    await page.getByLabel('Alamat server untuk siswa').fill('10.0.0.5:8080/');
    await page.getByRole('button', { name: 'Simpan pengaturan' }).click();
    await page.getByText('Pengaturan tersimpan.').waitFor();
    // The form shows what the server stored.
    assert.equal(await name.inputValue(), 'SMA Negeri 2 Contoh');
    assert.equal(await page.getByLabel('Alamat server untuk siswa').inputValue(), 'http://10.0.0.5:8080');
    await page.getByRole('img', { name: 'Kode QR untuk http://10.0.0.5:8080' }).waitFor();

    await page.reload();
    await name.waitFor();
    assert.equal(await name.inputValue(), 'SMA Negeri 2 Contoh');
    await page.close();
  });

  test('a wrong password shows the server message; the teacher sees only the teacher menu', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel');
    await logout(page);
    await snap(page, 'login');

    await fillLogin(page, TEACHER.username, 'salah-sekali');
    await page.getByRole('alert').filter({ hasText: 'Nama pengguna atau password salah.' }).waitFor();
    await snap(page, 'login-salah');

    await page.getByLabel('Password', { exact: true }).fill(teacherPassword);
    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('heading', { name: `Halo, ${TEACHER.name}` }).waitFor();

    const nav = page.getByRole('navigation', { name: 'Menu panel' });
    const links = await nav.getByRole('link').allTextContents();
    assert.deepEqual(links, ['Beranda', 'Bank soal', 'Paket soal', 'Ujian instan', 'Koreksi esai', 'Hasil ujian', 'Ganti password']);
    await snap(page, 'beranda-guru');

    // An administrator's page typed in directly is refused by the panel, too.
    await page.goto(server.url + '/panel/staf');
    await page.getByRole('heading', { name: 'Tidak ada izin' }).waitFor();
    await page.close();
  });

  test('the teacher changes her own password: a wrong current one is refused, her other devices are signed out', async () => {
    const other = await api(server, 'POST', '/api/panel/login', { body: { username: TEACHER.username, password: teacherPassword } });
    assert.equal(other.status, 200);
    const page = await browser.page();
    await page.goto(server.url + '/panel');
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Ganti password' }).click();
    await page.getByRole('heading', { name: 'Ganti password' }).waitFor();

    await page.getByLabel('Password lama', { exact: true }).fill('bukan-ini');
    await page.getByLabel('Password baru', { exact: true }).fill('sari-baru-2024');
    await page.getByLabel('Ulangi password baru', { exact: true }).fill('sari-baru-2024');
    await page.getByRole('button', { name: 'Ganti password' }).click();
    await page.getByRole('alert').filter({ hasText: 'Password lama salah.' }).waitFor();

    await page.getByLabel('Password lama', { exact: true }).fill(teacherPassword);
    await page.getByRole('button', { name: 'Ganti password' }).click();
    await page.getByText('Password sudah diganti.').waitFor();
    await snap(page, 'akun-ganti-password');
    assert.equal((await api(server, 'GET', '/api/panel/me', { token: other.json.token })).status, 401);
    const fresh = await api(server, 'POST', '/api/panel/login', { body: { username: TEACHER.username, password: 'sari-baru-2024' } });
    assert.equal(fresh.status, 200);
    teacherPassword = 'sari-baru-2024';
    // This device stays signed in.
    await page.reload();
    await page.getByRole('heading', { name: 'Ganti password' }).waitFor();
    await page.close();
  });

  test('an ended session sends the user to login with the server message and back afterwards', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel/bank-soal');
    await page.getByRole('heading', { name: 'Bank soal' }).waitFor();

    // The administrator resets the teacher's password, which ends the teacher's sessions.
    const admin = await api(server, 'POST', '/api/panel/login', { body: { username: ADMIN.username, password: ADMIN.password } });
    const reset = await api(server, 'POST', `/api/panel/admin/staff/${TEACHER.username}/password`, { token: admin.json.token });
    assert.equal(reset.status, 200);

    await page.reload();
    await page.getByText('Sesi kamu sudah berakhir. Silakan login lagi.').waitFor();
    assert.match(page.url(), /\/panel\/login\?lanjut=%2Fpanel%2Fbank-soal$/);

    await fillLogin(page, TEACHER.username, reset.json.password);
    await page.waitForURL('**/panel/bank-soal');
    await page.getByRole('heading', { name: 'Bank soal' }).waitFor();
    await page.close();
  });

  test('no page loads anything from outside the server', () => {
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  });
});
