// The question editor: a teacher writes a rich question with a formula and a large photo, sees it
// in the live preview and on the preview page as students will, saves it, and gets the server's
// messages for what is still missing.

import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, soon, startServer } from './harness.mjs';

// A photo-like PNG well over the 300 KB limit: a colour gradient with grain, which PNG cannot
// pack small but JPEG can.
function photoPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let seed = 7;
  const grain = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 17) - 8;
  for (let y = 0, o = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      raw[o++] = Math.max(0, Math.min(255, ((x * 255) / width + grain()) | 0));
      raw[o++] = Math.max(0, Math.min(255, ((y * 255) / height + grain()) | 0));
      raw[o++] = Math.max(0, Math.min(255, 140 + grain()));
    }
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

describe('question editor', () => {
  let server;
  let browser;
  let teacher;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    const adminToken = await setupThroughApi(server);
    const created = await api(server, 'POST', '/api/panel/admin/staff', {
      token: adminToken,
      body: { username: 'pak.budi', name: 'Budi Guru Fisika', roles: ['guru'] },
    });
    assert.equal(created.status, 200, created.text);
    teacher = { username: 'pak.budi', password: created.json.password };
    // One login for the whole browser: its pages share the stored token.
    const page = await browser.page();
    await page.goto(server.url + '/panel/login');
    await page.getByLabel('Username').fill(teacher.username);
    await page.getByLabel('Password', { exact: true }).fill(teacher.password);
    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('heading', { name: /^Halo, / }).waitFor();
    await page.close();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Every picture in the element has been fetched and decoded.
  async function imagesShown(locator) {
    await locator.locator('img.mk-img').first().waitFor();
    await locator.page().waitForFunction(
      (el) => [...el.querySelectorAll('img.mk-img')].every((img) => img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0),
      await locator.elementHandle(),
    );
  }

  test('a rich question with a formula and a shrunk photo, previewed and saved', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel/bank-soal/soal?mapel=Fisika&kelas=X&kategori=Energi');
    await page.getByRole('heading', { name: 'Soal baru' }).waitFor();
    assert.equal(await page.getByLabel('Mapel').inputValue(), 'Fisika');
    assert.equal(await page.getByLabel('Kategori').inputValue(), 'Energi');

    const body = page.getByLabel('Teks soal');
    await body.fill('Sebuah bola bermassa **2 kg** bergerak dengan kecepatan 3 m/s.\nEnergi kinetiknya $E_k = \\frac{1}{2}mv^2$ adalah …\n');

    // A 2400×1800 photo of several MB goes through the browser's shrinking before the upload.
    const photo = photoPng(2400, 1800);
    assert.ok(photo.length > 1024 * 1024, `fixture is ${photo.length} bytes`);
    await page.getByTestId('image-file').setInputFiles({ name: 'bola.png', mimeType: 'image/png', buffer: photo });
    await page.waitForFunction(() => /!\[bola\]\(gambar:[0-9a-f]{64}\)/.test(document.querySelector('#q-body').value));
    const hash = /gambar:([0-9a-f]{64})/.exec(await body.inputValue())[1];

    for (const [letter, text] of [
      ['A', '$9$ J'],
      ['B', '$18$ J'],
      ['C', '*6* J'],
      ['D', '$3$ J'],
    ]) {
      await page.getByLabel(`Pilihan ${letter}`, { exact: true }).fill(text);
    }
    // Saving without a key gets the server's own message.
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByRole('alert').filter({ hasText: 'Pilih tepat satu kunci jawaban.' }).waitFor();

    await page.getByLabel('Kunci A').check();
    await page.getByLabel('Kunci D').check();
    assert.equal(await page.getByLabel('Kunci A').isChecked(), false, 'single choice keeps one key');

    // The live preview draws the markup, the formulas with KaTeX and the picture.
    const preview = page.getByRole('complementary', { name: 'Pratinjau' });
    await preview.locator('strong', { hasText: '2 kg' }).waitFor();
    await preview.locator('.qv-body .katex .mfrac').waitFor();
    assert.equal(await preview.locator('.qv-option .katex').count(), 3);
    await imagesShown(preview);
    await snap(page, 'question-editor');

    // The preview page follows the editor.
    const [popup] = await Promise.all([page.context().waitForEvent('page'), page.getByRole('button', { name: 'Buka pratinjau' }).click()]);
    await popup.setViewportSize(PHONE);
    await popup.getByRole('heading', { name: 'Pratinjau soal' }).waitFor();
    await popup.locator('.qv-body .katex .mfrac').waitFor();
    await imagesShown(popup.locator('.qv'));
    await page.getByLabel('Pilihan C', { exact: true }).fill('**Dua belas** J');
    await popup.locator('.qv-option strong', { hasText: 'Dua belas' }).waitFor();
    await snap(popup, 'question-preview-draft');
    await popup.close();

    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByText(/^Soal #\d+ tersimpan\.$/).waitFor();
    const id = Number(new URL(page.url()).searchParams.get('id'));
    assert.ok(id > 0, page.url());

    // What the server holds: the rich text with its picture, which fits the limit as a JPEG.
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('tavi.panel.token')));
    const saved = await api(server, 'GET', `/api/panel/guru/questions/${id}`, { token });
    assert.equal(saved.json.format, 'rich');
    assert.equal(saved.json.category, 'Energi');
    assert.deepEqual(
      saved.json.options.map((o) => [o.body, o.correct]),
      [
        ['$9$ J', false],
        ['$18$ J', false],
        ['**Dua belas** J', false],
        ['$3$ J', true],
      ],
    );
    assert.equal(saved.json.images.length, 1);
    const { width, height } = saved.json.images[0];
    assert.ok(width <= 1600 && height <= 1200 && width * 3 === height * 4, `${width}×${height}`);
    const media = await fetch(`${server.url}/api/panel/guru/media/${hash}`, { headers: { Authorization: 'Bearer ' + token } });
    const bytes = Buffer.from(await media.arrayBuffer());
    assert.equal(media.headers.get('content-type'), 'image/jpeg');
    assert.ok(bytes.length <= 300 * 1024, `${bytes.length} bytes`);

    // The saved question on the preview page, as opened from the bank.
    const shown = await browser.page(PHONE);
    await shown.goto(`${server.url}/preview.html?id=${id}`);
    await shown.locator('.qv-body .katex .mfrac').waitFor();
    await imagesShown(shown.locator('.qv'));
    assert.deepEqual(await shown.locator('.qv-letter').allTextContents(), ['A', 'B', 'C', 'D']);
    await snap(shown, 'question-preview-saved');
    await shown.close();

    // Reopened, the editor shows what was saved; an edit that changes the key says so.
    await page.reload();
    await page.getByRole('heading', { name: `Ubah soal #${id}` }).waitFor();
    assert.match(await page.getByLabel('Teks soal').inputValue(), /\*\*2 kg\*\*/);
    assert.equal(await page.getByLabel('Kunci D').isChecked(), true);
    await page.getByLabel('Kunci B').check();
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByText('Soal tersimpan.', { exact: true }).waitFor();
    await page.close();
  });

  test('short answers and essays have their own fields', async () => {
    const page = await browser.page(PHONE);
    await page.goto(server.url + '/panel/bank-soal/soal?mapel=Bahasa');
    await page.getByLabel('Tipe soal').selectOption('short_answer');
    await page.getByLabel('Teks soal').fill('Ibu kota Indonesia adalah …');
    await page.getByLabel('Jawaban benar 1').fill('Jakarta');
    await page.getByRole('button', { name: '+ Tambah jawaban' }).click();
    await page.getByLabel('Jawaban benar 2').fill(' jakarta');
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByRole('alert').filter({ hasText: 'Jawaban benar ke-2 sama dengan ke-1.' }).waitFor();
    await page.getByRole('button', { name: 'Hapus jawaban 2' }).click();
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByText(/^Soal #\d+ tersimpan\.$/).waitFor();
    await snap(page, 'question-editor-short');

    await page.getByRole('link', { name: 'Soal baru di folder ini' }).click();
    await page.getByRole('heading', { name: 'Soal baru' }).waitFor();
    await page.getByLabel('Tipe soal').selectOption('essay');
    await page.getByLabel('Teks soal').fill('Jelaskan sebab-sebab $\\text{CO}_2$ naik.');
    await page.getByLabel('Skor maksimal').fill('0.5');
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByRole('alert').filter({ hasText: 'Skor maksimal esai harus 1–100.' }).waitFor();
    await page.getByLabel('Skor maksimal').fill('20');
    await page.getByLabel('Rubrik penilaian').fill('Menyebut dua sebab: 10 poin masing-masing.');
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByText(/^Soal #\d+ tersimpan\.$/).waitFor();
    assert.equal(await page.getByLabel('Mapel').inputValue(), 'Bahasa');
    await page.close();
  });

  test('a picture pasted into an option lands at the caret, and typing during its upload stays', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel/bank-soal/soal?mapel=IPA');
    const option = page.getByLabel('Pilihan B', { exact: true });
    await option.fill('Gambar: ');

    // The upload is held until the teacher has typed more, as on a slow network.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/api/panel/guru/media?*', async (route) => {
      await held;
      await route.continue();
    });
    const small = photoPng(40, 30);
    await option.evaluate((el, bytes) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }));
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, [...small]);
    await page.getByText('Menyiapkan dan mengunggah gambar…').waitFor();
    await page.getByLabel('Teks soal').fill('Manakah gambar sel hewan?');
    await option.press('End');
    await option.pressSequentially('(mikroskop) ');
    release();

    await page.waitForFunction(() => /gambar:[0-9a-f]{64}/.test(document.querySelector('[aria-label="Pilihan B"]').value));
    const value = await option.inputValue();
    assert.match(value, /^Gambar: \(mikroskop\) !\[gambar\]\(gambar:[0-9a-f]{64}\)$/);
    assert.equal(await page.getByLabel('Teks soal').inputValue(), 'Manakah gambar sel hewan?');
    await page.locator('.qv-option img.mk-img').waitFor();

    // Ctrl+B marks the selection bold, as in a word processor.
    const body = page.getByLabel('Teks soal');
    await body.fill('Sel hewan');
    await body.selectText();
    await page.keyboard.press('Control+b');
    await soon(async () => assert.equal(await body.inputValue(), '**Sel hewan**'));
    await page.close();
  });

  test('an Arabic question reads right to left beside its Indonesian instruction', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel/bank-soal/soal?mapel=PAI');
    await page.getByRole('heading', { name: 'Soal baru' }).waitFor();
    await page.getByLabel('Teks soal').fill('Terjemahkan ayat berikut:\n\nبِسْمِ اللَّهِ الرَّحْمَنِ الرَّحِيمِ');
    await page.getByRole('textbox', { name: 'Pilihan A' }).fill('Dengan nama Allah');
    await page.getByRole('textbox', { name: 'Pilihan B' }).fill('الحمد لله');
    const preview = page.locator('.editor-preview');
    const paragraphs = preview.locator('.qv-body p');
    await soon(async () => assert.equal(await paragraphs.count(), 2));
    const look = (el) => {
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      // Where the text sits inside its box: flush right for right-to-left.
      return { direction: style.direction, right: Math.round(box.right - text.right), left: Math.round(text.left - box.left) };
    };
    const latin = await paragraphs.nth(0).evaluate(look);
    const arabic = await paragraphs.nth(1).evaluate(look);
    assert.equal(latin.direction, 'ltr');
    assert.equal(arabic.direction, 'rtl');
    assert.ok(arabic.right <= 1 && arabic.left > 20, `Arabic text flush right: ${JSON.stringify(arabic)}`);
    const option = preview.locator('.qv-option [dir="rtl"]');
    assert.equal(await option.textContent(), 'الحمد لله');
    const optionLook = await option.evaluate(look);
    assert.ok(optionLook.right <= 1 && optionLook.left > 20, `Arabic option flush right: ${JSON.stringify(optionLook)}`);
    // Typed right to left in the editor too.
    assert.equal(await page.getByLabel('Teks soal').getAttribute('dir'), 'auto');
    await snap(page, 'soal-arab');
    await page.close();
  });
});
