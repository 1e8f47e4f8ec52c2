// The question bank and packages in the staff panel, as a teacher meets them: browsing the bank's
// folders, searching, moving and renaming, bulk deletion that leaves another teacher's question
// alone, and a package built from the bank with weights and order.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, soon, startServer } from './harness.mjs';

describe('question bank and packages', () => {
  let server;
  let browser;
  let sari; // the teacher driving the browser
  let budi; // another teacher
  let adminToken;
  let packageId;
  const ids = {};

  async function teacher(adminToken, username, name) {
    const made = await api(server, 'POST', '/api/panel/admin/staff', { token: adminToken, body: { username, name, roles: ['guru'] } });
    assert.equal(made.status, 200, made.text);
    const login = await api(server, 'POST', '/api/panel/login', { body: { username, password: made.json.password } });
    assert.equal(login.status, 200, login.text);
    return { username, password: made.json.password, token: login.json.token };
  }

  async function question(token, key, fields) {
    const body = {
      type: 'single_choice',
      format: 'plain',
      options: [
        { id: 0, body: 'A', correct: true },
        { id: 0, body: 'B', correct: false },
      ],
      ...fields,
    };
    if (body.type === 'essay') body.options = [];
    const res = await api(server, 'POST', '/api/panel/guru/questions', { token, body });
    assert.equal(res.status, 200, res.text);
    ids[key] = res.json.id;
  }

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    adminToken = await setupThroughApi(server);
    sari = await teacher(adminToken, 'bu.sari', 'Sari Wulandari');
    budi = await teacher(adminToken, 'pak.budi', 'Budi Hartono');
    const mtkX = { subject: 'Matematika', class_name: 'X' };
    await question(sari.token, 'add', { ...mtkX, category: 'Aljabar', body: 'Hasil dari 2 + 3 adalah …' });
    await question(sari.token, 'linear', { ...mtkX, category: 'Aljabar', body: 'Nilai x jika 2x = 10 adalah …' });
    await question(sari.token, 'simplify', { ...mtkX, category: '', body: 'Bentuk sederhana dari 4a + 2a adalah …' });
    await question(sari.token, 'triangle', { subject: 'Matematika', class_name: '', category: 'Geometri', body: 'Jumlah sudut segitiga adalah …' });
    await question(sari.token, 'force', {
      subject: 'IPA',
      class_name: 'XI',
      category: 'Fisika',
      format: 'rich',
      body: 'Satuan gaya $F = m \\cdot a$ dalam SI adalah …',
    });
    await question(sari.token, 'newton', {
      type: 'essay',
      subject: 'IPA',
      class_name: 'XI',
      category: 'Fisika',
      body: 'Jelaskan hukum Newton pertama dengan contoh.',
      max_score: 5,
    });
    await question(budi.token, 'foreign', { ...mtkX, category: 'Aljabar', body: 'Hasil dari 7 × 8 adalah …' });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function login(page, who) {
    await page.goto(server.url + '/panel/login');
    await page.getByLabel('Username').fill(who.username);
    await page.getByLabel('Password', { exact: true }).fill(who.password);
    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('heading', { name: /^Halo, / }).waitFor();
  }

  const rowIds = async (list) => (await list.locator('[data-question]').evaluateAll((els) => els.map((e) => Number(e.dataset.question))));
  const sorted = (a) => [...a].sort((x, y) => x - y);

  test('a teacher browses, searches, moves, renames and deletes in the bank', async () => {
    const page = await browser.page();
    await login(page, sari);
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Bank soal' }).click();
    await page.getByRole('heading', { name: 'Bank soal', exact: true }).waitFor();
    const crumbs = page.getByRole('navigation', { name: 'Folder' });
    const folders = page.getByRole('list', { name: 'Subfolder' });
    const list = page.getByRole('list', { name: 'Daftar soal' });
    const here = () => crumbs.locator('[aria-current]').textContent();

    // Folders with counts, down to a category; the place survives a reload.
    await soon(async () => assert.deepEqual(await folders.getByRole('button').allTextContents(), ['IPA2 soal', 'Matematika5 soal']));
    await folders.getByRole('button', { name: /^Matematika/ }).click();
    await soon(async () => assert.deepEqual(await folders.getByRole('button').allTextContents(), ['Semua kelas1 soal', 'X4 soal']));
    await folders.getByRole('button', { name: /^X/ }).click();
    await soon(async () => assert.deepEqual(await folders.getByRole('button').allTextContents(), ['Tanpa kategori1 soal', 'Aljabar3 soal']));
    await folders.getByRole('button', { name: /^Aljabar/ }).click();
    assert.equal(new URL(page.url()).search, '?mapel=Matematika&kelas=X&kategori=Aljabar');
    await page.reload();
    await list.waitFor();
    await soon(async () => assert.equal(await here(), 'Aljabar'));
    // Back goes up one folder, not out of the bank; Forward comes down again.
    await page.evaluate(() => history.back());
    await soon(async () => assert.equal(await here(), 'X'));
    await page.evaluate(() => history.forward());
    await soon(async () => assert.equal(await here(), 'Aljabar'));
    await soon(async () => assert.deepEqual(sorted(await rowIds(list)), sorted([ids.add, ids.linear, ids.foreign])));
    // Another teacher's question is marked, but still selectable: the server decides.
    await list.locator(`[data-question="${ids.foreign}"]`).getByText('hanya baca').waitFor();

    // Search runs across the whole bank: by text, by creator, by number.
    const search = page.getByLabel('Cari soal');
    for (const [words, expected] of [
      ['newton', [ids.newton]],
      ['pak.budi', [ids.foreign]],
      [`#${ids.force}`, [ids.force]],
      ['matematika aljabar', [ids.add, ids.linear, ids.foreign]],
    ]) {
      await search.fill(words);
      await page.waitForFunction((n) => document.querySelectorAll('[aria-label="Daftar soal"] [data-question]').length === n, expected.length);
      await soon(async () => assert.deepEqual(sorted(await rowIds(list)), sorted(expected), words));
    }
    await search.fill('tidak ada yang cocok');
    await page.getByText('Tidak ada soal yang cocok dengan pencarian ini.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Hapus pencarian' }).click();
    await soon(async () => assert.equal(await here(), 'Aljabar'));

    // Two questions to a new category, with the categories of that class offered.
    await page.getByLabel(`Pilih soal #${ids.add}`).check();
    await page.getByLabel(`Pilih soal #${ids.linear}`).check();
    await page.getByRole('button', { name: 'Pindah kategori' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Kategori tujuan').waitFor();
    await soon(async () => assert.deepEqual(await dialog.locator('datalist option').evaluateAll((os) => os.map((o) => o.value)), ['Aljabar']));
    await dialog.getByLabel('Kategori tujuan').fill('  Penjumlahan ');
    await dialog.getByRole('button', { name: 'Pindahkan' }).click();
    await page.getByText('2 soal dipindah ke kategori Penjumlahan.').waitFor();
    await soon(async () => assert.deepEqual(await rowIds(list), [ids.foreign]));

    // Rename the new category folder; the page follows it.
    await crumbs.getByRole('button', { name: 'X' }).click();
    await folders.getByRole('button', { name: /^Penjumlahan/ }).click();
    await page.getByRole('button', { name: 'Ganti nama folder' }).click();
    await soon(async () => assert.equal(await dialog.getByLabel('Nama kategori').inputValue(), 'Penjumlahan'));
    await dialog.getByLabel('Nama kategori').fill('Operasi hitung');
    await dialog.getByRole('button', { name: 'Simpan nama' }).click();
    await page.getByText('2 soal dipindah ke folder Operasi hitung.').waitFor();
    await soon(async () => assert.equal(await here(), 'Operasi hitung'));
    assert.equal(new URL(page.url()).searchParams.get('kategori'), 'Operasi hitung');
    await soon(async () => assert.deepEqual(sorted(await rowIds(list)), sorted([ids.add, ids.linear])));

    // A subject cannot lose its name: the server's message stays in the dialog.
    await crumbs.getByRole('button', { name: 'Matematika' }).click();
    await page.getByRole('button', { name: 'Ganti nama folder' }).click();
    await dialog.getByLabel('Nama mapel').fill(' ');
    await dialog.getByRole('button', { name: 'Simpan nama' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Nama mapel harus diisi.' }).waitFor();
    await dialog.getByRole('button', { name: 'Batal' }).click();

    // Bulk deletion of the whole class: the other teacher's question is skipped with its reason.
    await folders.getByRole('button', { name: /^X/ }).click();
    await page.getByLabel('Pilih semua (4)').check();
    await page.getByText('4 soal dipilih').waitFor();
    await page.getByRole('button', { name: 'Hapus', exact: true }).click();
    await dialog.getByRole('button', { name: 'Hapus 4 soal' }).click();
    await page.getByText('3 soal dihapus.').waitFor();
    const skipped = page.getByRole('list', { name: 'Soal yang dilewati' }).getByRole('listitem');
    await soon(async () => assert.deepEqual(await skipped.allTextContents(), [`#${ids.foreign} Hasil dari 7 × 8 adalah … — milik pak.budi (hanya pembuat atau admin)`]));
    await soon(async () => assert.deepEqual(await rowIds(list), [ids.foreign]));
    await snap(page, 'bank-soal-hasil');

    // Deleting a folder empties it, and the page moves up to the nearest folder that still exists.
    await crumbs.getByRole('button', { name: 'Matematika' }).click();
    await folders.getByRole('button', { name: /^Semua kelas/ }).click();
    await page.getByRole('button', { name: 'Hapus folder' }).click();
    await dialog.getByText('berisi 1 soal', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Hapus folder' }).click();
    await page.getByText('1 soal dihapus.').waitFor();
    await soon(async () => assert.equal(await here(), 'Matematika'));
    await soon(async () => assert.deepEqual(await folders.getByRole('button').allTextContents(), ['X1 soal']));

    const left = await api(server, 'GET', '/api/panel/guru/questions', { token: sari.token });
    assert.deepEqual(sorted(left.json.questions.map((q) => q.id)), sorted([ids.force, ids.newton, ids.foreign]));

    // "Soal baru" opens the editor in the current folder.
    await crumbs.getByRole('button', { name: 'Semua mapel' }).click();
    await folders.getByRole('button', { name: /^IPA/ }).click();
    assert.equal(
      await page.getByRole('link', { name: 'Soal baru' }).getAttribute('href'),
      '/panel/bank-soal/soal?mapel=IPA',
    );
    await snap(page, 'bank-soal');
    await page.close();
  });

  test('a teacher builds a package from the bank with weights and order', async () => {
    const page = await browser.page(PHONE);
    await page.goto(server.url + '/panel/paket-soal');
    await page.getByText('Belum ada paket soal.', { exact: false }).waitFor();
    await page.getByRole('link', { name: 'Paket baru' }).click();
    await page.getByRole('heading', { name: 'Paket soal baru' }).waitFor();

    const picker = page.getByRole('region', { name: 'Tambah soal' });
    await picker.getByRole('list', { name: 'Subfolder' }).getByRole('button', { name: /^IPA/ }).click();
    // All of a folder at once, in the order the picker lists them: by number, as written.
    await picker.getByRole('button', { name: 'Tambah semua (2)' }).click();
    await picker.getByRole('button', { name: `Soal #${ids.newton} sudah ditambahkan` }).waitFor();
    await soon(async () => assert.deepEqual(await rowIds(page.getByRole('list', { name: 'Soal di paket' })), [ids.force, ids.newton]));
    // The essay proposes its own maximum score; the subject and class come from the first question.
    await soon(async () => assert.equal(await page.getByLabel('Bobot soal ke-1').inputValue(), '1'));
    await soon(async () => assert.equal(await page.getByLabel('Bobot soal ke-2').inputValue(), '5'));
    await soon(async () => assert.equal(await page.getByLabel('Mapel').inputValue(), 'IPA'));
    await soon(async () => assert.equal(await page.getByLabel('Kelas').inputValue(), 'XI'));
    await page.getByText('Total 6 poin').waitFor();

    // The complaint about the name goes once the name is typed.
    await page.getByRole('button', { name: 'Simpan paket' }).click();
    const noName = page.getByRole('alert').filter({ hasText: 'Nama paket belum diisi.' });
    await noName.waitFor();
    await page.getByLabel('Nama paket').fill('PH Fisika');
    assert.equal(await noName.count(), 0);
    await page.getByLabel('Bobot soal ke-1').fill('0');
    await page.getByRole('button', { name: 'Simpan paket' }).click();
    await page.getByRole('alert').filter({ hasText: 'Bobot soal ke-1 harus lebih dari 0 dan maks. 100.' }).waitFor();

    await page.getByLabel('Bobot soal ke-1').fill('2,5');
    await page.getByRole('button', { name: 'Naikkan soal ke-2' }).click();
    await page.getByText('Total 7,5 poin').waitFor();
    await page.getByRole('button', { name: 'Simpan paket' }).click();
    await page.getByText('Paket tersimpan.').waitFor();
    const id = Number(new URL(page.url()).searchParams.get('id'));
    assert.ok(id > 0, page.url());
    packageId = id;

    // Reopened, the package keeps its order and weights.
    await page.reload();
    await page.getByRole('heading', { name: 'Ubah paket soal' }).waitFor();
    const items = page.getByRole('list', { name: 'Soal di paket' });
    await soon(async () => assert.deepEqual(await rowIds(items), [ids.newton, ids.force]));
    await soon(async () => assert.equal(await page.getByLabel('Bobot soal ke-1').inputValue(), '5'));
    await soon(async () => assert.equal(await page.getByLabel('Bobot soal ke-2').inputValue(), '2,5'));
    // Lists draw a formula as the paper does, never as its source.
    const forceRow = items.locator(`[data-question="${ids.force}"]`);
    await forceRow.locator('.katex').first().waitFor();
    assert.doesNotMatch(await forceRow.textContent(), /\$/);
    await snap(page, 'paket-soal-ubah');

    // The whole package as students will see it, in its order, ready to print.
    const [preview] = await Promise.all([page.context().waitForEvent('page'), page.getByRole('link', { name: 'Pratinjau paket' }).click()]);
    await preview.getByRole('heading', { name: 'Pratinjau PH Fisika' }).waitFor();
    const shown = preview.getByRole('region', { name: /^Soal \d+$/ });
    await soon(async () => assert.equal(await shown.count(), 2));
    assert.match(await shown.nth(0).textContent(), /hukum Newton pertama/);
    assert.match(await shown.nth(1).textContent(), /Satuan gaya/);
    await shown.nth(1).locator('.katex').first().waitFor();
    await preview.emulateMedia({ media: 'print' });
    assert.equal(await preview.getByRole('button', { name: 'Cetak' }).isVisible(), false);
    await preview.emulateMedia({ media: 'screen' });
    await snap(preview, 'paket-pratinjau');
    await preview.close();

    await page.getByRole('link', { name: 'Daftar paket' }).click();
    const row = page.locator('tr[data-package="PH Fisika"]');
    await row.waitFor();
    assert.match(await row.textContent(), /IPA.*XI.*2 soal · 7,5 poin.*bu\.sari/);
    await snap(page, 'paket-soal');
    await page.close();

    // Another teacher sees the package but cannot change it.
    const other = await openBrowser();
    try {
      const budiPage = await other.page();
      await login(budiPage, budi);
      await budiPage.goto(`${server.url}/panel/paket-soal/ubah?id=${id}`);
      await budiPage.getByText('Paket ini milik bu.sari. Hanya pembuatnya, atau guru yang juga admin, yang boleh mengubahnya', { exact: false }).waitFor();
      await soon(async () => assert.equal(await budiPage.getByLabel('Bobot soal ke-1').isDisabled(), true));
      await soon(async () => assert.equal(await budiPage.getByRole('button', { name: 'Simpan paket' }).count(), 0));
      await soon(async () => assert.equal(await budiPage.getByRole('region', { name: 'Tambah soal' }).count(), 0));
    } finally {
      await other.close();
    }
  });

  test('a package whose exam a student has started opens read-only with the reason', async () => {
    const student = await api(server, 'POST', '/api/panel/admin/students', {
      token: adminToken,
      body: { participant_no: '2024-001', name: 'Ani Lestari', class_name: 'XI', room: '', password: '' },
    });
    assert.equal(student.status, 200, student.text);
    // Exams have no page yet: one that uses the package, with one started attempt, goes in through SQL.
    const now = Date.now();
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 5000',
      join(server.dataDir, 'tavi.db'),
      `INSERT INTO exams (id, title, subject, duration_minutes, created_at, package_id) VALUES (1, 'PH Fisika XI', 'IPA', 60, ${now}, ${packageId});
       INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'Sesi 1', ${now - 3600000}, ${now + 3600000});
       INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at)
         SELECT 1, 1, id, 7, ${now}, ${now + 3600000} FROM students WHERE participant_no = '2024-001';`,
    ]);

    const page = await browser.page();
    await page.goto(server.url + '/panel/paket-soal');
    const row = page.locator('tr[data-package="PH Fisika"]');
    await row.getByText('Terkunci').waitFor();
    assert.match(await row.textContent(), /PH Fisika XI/);
    await row.getByRole('link', { name: 'PH Fisika' }).click();
    await page
      .getByText('Paket ini dipakai ujian yang sudah dimulai siswa, jadi tidak bisa diubah. Buat paket baru untuk ujian berikutnya.', { exact: true })
      .waitFor();
    await soon(async () => assert.equal(await page.getByLabel('Nama paket').isDisabled(), true));
    await soon(async () => assert.equal(await page.getByRole('button', { name: 'Simpan paket' }).count(), 0));
    await soon(async () => assert.deepEqual(await rowIds(page.getByRole('list', { name: 'Soal di paket' })), [ids.newton, ids.force]));
    await page.close();
  });
});
