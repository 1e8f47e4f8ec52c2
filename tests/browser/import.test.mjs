// Impor soal: a teacher picks a Moodle XML export with one PNG picture and a formula, sees the
// question as students will (picture and formula drawn), saves it, and the stored question shows
// the picture as an inline image of the media store.

import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, setupThroughApi, snap, staffLogin, startServer } from './harness.mjs';

// A small real PNG (a colour gradient) that the browser can decode.
function gradientPng(width, height) {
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
  header.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0, o = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      raw[o++] = (x * 255) / width;
      raw[o++] = (y * 255) / height;
      raw[o++] = 160;
    }
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function moodleExport(png) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<quiz>
  <question type="category"><category><text>$course$/top/Fisika/Optik</text></category></question>
  <question type="multichoice">
    <name><text>Cermin</text></name>
    <questiontext format="html">
      <text><![CDATA[<p>Perhatikan gambar berikut.</p><p><img src="@@PLUGINFILE@@/cermin%20cekung.png" alt="Cermin cekung" width="120" height="80"></p><p>Jika \\(f = 10\\) cm, bayangan benda <b>nyata</b> terbentuk saat jarak benda …</p>]]></text>
      <file name="cermin cekung.png" path="/" encoding="base64">${png.toString('base64')}</file>
    </questiontext>
    <single>true</single>
    <answer fraction="100" format="html"><text><![CDATA[<p>lebih dari 10 cm</p>]]></text></answer>
    <answer fraction="0" format="html"><text><![CDATA[<p>kurang dari 10 cm</p>]]></text></answer>
  </question>
</quiz>
`;
}

describe('question import', () => {
  let server;
  let browser;
  let teacher;
  let token;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    const adminToken = await setupThroughApi(server);
    const created = await api(server, 'POST', '/api/panel/admin/staff', {
      token: adminToken,
      body: { username: 'bu.sari', name: 'Sari Guru Fisika', roles: ['guru'] },
    });
    assert.equal(created.status, 200, created.text);
    teacher = { username: 'bu.sari', password: created.json.password };
    const login = await api(server, 'POST', '/api/panel/login', { body: teacher });
    assert.equal(login.status, 200, login.text);
    token = login.json.token;
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a Moodle XML file with a picture is previewed, imported and keeps its picture', async () => {
    const page = await browser.page();
    await staffLogin(page, server.url, teacher.username, teacher.password);
    await page.goto(server.url + '/panel/bank-soal');
    await page.getByRole('link', { name: 'Impor soal' }).click();
    await page.getByRole('heading', { name: 'Impor soal' }).waitFor();

    await page.getByLabel('File soal').setInputFiles({
      name: 'ekspor-moodle.xml',
      mimeType: 'text/xml',
      buffer: Buffer.from(moodleExport(gradientPng(120, 80))),
    });
    await page.getByText('Terdeteksi: Moodle XML (.xml)').waitFor();
    await page.getByLabel('Mapel').fill('Fisika');
    await page.getByLabel('Kelas').fill('XI');
    await page.getByRole('button', { name: 'Baca file' }).click();

    await page.getByText('1 soal siap disimpan.').waitFor();
    const row = page.locator('.import-row').first();
    // The picture, shrunk and stored, is drawn from the media store; the formula by KaTeX.
    await row.locator('img.mk-img').waitFor();
    await page.waitForFunction(
      (el) => [...el.querySelectorAll('img.mk-img')].every((img) => img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0),
      await row.elementHandle(),
    );
    assert.equal(await row.locator('.katex').count(), 1);
    assert.match(await row.innerText(), /nyata/);
    await snap(page, 'import-preview');

    await page.getByRole('button', { name: 'Simpan 1 soal' }).click();
    await page.getByText('1 soal tersimpan di bank soal.').waitFor();

    const bank = await api(server, 'GET', '/api/panel/guru/questions', { token });
    assert.equal(bank.status, 200, bank.text);
    assert.equal(bank.json.questions.length, 1);
    const id = bank.json.questions[0].id;
    const q = await api(server, 'GET', `/api/panel/guru/questions/${id}`, { token });
    assert.equal(q.json.format, 'rich');
    assert.equal(q.json.subject, 'Fisika');
    assert.equal(q.json.class_name, 'XI');
    assert.equal(q.json.category, 'Fisika/Optik');
    const ref = q.json.body.match(/!\[Cermin cekung\]\(gambar:([0-9a-f]{64})\)/);
    assert.ok(ref, q.json.body);
    assert.match(q.json.body, /\$f = 10\$ cm/);
    assert.deepEqual(q.json.images, [{ hash: ref[1], width: 120, height: 80 }]);
    const media = await fetch(`${server.url}/api/panel/guru/media/${ref[1]}`, { headers: { Authorization: 'Bearer ' + token } });
    assert.equal(media.status, 200);
    assert.equal(media.headers.get('content-type'), 'image/png');

    // The saved question in the editor shows the picture.
    await page.goto(`${server.url}/panel/bank-soal/soal?id=${id}`);
    const preview = page.locator('.editor-preview');
    await preview.locator('img.mk-img').waitFor();
    await page.waitForFunction(
      (el) => [...el.querySelectorAll('img.mk-img')].every((img) => img.complete && img.naturalWidth > 0),
      await preview.elementHandle(),
    );
    assert.deepEqual(browser.errors, []);
    assert.deepEqual(browser.outside, []);
    await page.close();
  });
});
