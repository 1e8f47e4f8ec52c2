// Login cards on paper: Chromium prints them to PDF, eight to an A4 sheet, whatever the width of
// the window that prints them, each with the school's name; all classes print at once, each class
// on its own sheets.

import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { api, DESKTOP, openBrowser, PHONE, setupThroughApi, snap, startServer } from './harness.mjs';

// The pages of a PDF in order, each with the number of link annotations on it. Every card carries
// the server's address as a link, so links per page are cards per page. Chromium writes some
// objects into compressed object streams; those are unpacked first.
function streamOf(body) {
  const head = /stream\r?\n/.exec(body);
  return inflateSync(Buffer.from(body.slice(head.index + head[0].length, body.lastIndexOf('endstream')), 'latin1')).toString('latin1');
}

function linksPerPage(pdf) {
  const text = pdf.toString('latin1');
  const objects = new Map();
  for (const m of text.matchAll(/(\d+) 0 obj\s*([\s\S]*?)endobj/g)) objects.set(Number(m[1]), m[2]);
  for (const [, body] of [...objects]) {
    if (!/\/Type\s*\/ObjStm/.test(body)) continue;
    const n = Number(/\/N (\d+)/.exec(body)[1]);
    const first = Number(/\/First (\d+)/.exec(body)[1]);
    const data = streamOf(body);
    const nums = data.slice(0, first).trim().split(/\s+/).map(Number);
    for (let k = 0; k < n; k++) {
      const from = first + nums[2 * k + 1];
      const to = k + 1 < n ? first + nums[2 * k + 3] : data.length;
      objects.set(nums[2 * k], data.slice(from, to));
    }
  }
  const refs = (s) => [...s.matchAll(/(\d+) 0 R/g)].map((m) => Number(m[1]));
  const rootPages = [...objects.values()].find((b) => /\/Type\s*\/Pages/.test(b) && !/\/Parent/.test(b));
  const pages = [];
  const visit = (body) => {
    if (/\/Type\s*\/Pages/.test(body)) {
      for (const kid of refs(/\/Kids\s*\[([^\]]*)\]/.exec(body)[1])) visit(objects.get(kid));
    } else {
      const inline = /\/Annots\s*\[([^\]]*)\]/.exec(body);
      const ref = /\/Annots\s+(\d+) 0 R/.exec(body);
      const list = inline ? inline[1] : ref ? objects.get(Number(ref[1])) : '';
      const links = refs(list).filter((id) => /\/Subtype\s*\/Link/.test(objects.get(id) ?? ''));
      pages.push(links.length);
    }
  };
  visit(rootPages);
  return pages;
}

describe('login cards on paper', () => {
  let server;
  let browser;
  let adminToken;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    adminToken = await setupThroughApi(server);
    // Eleven students in one class (a full sheet and three), eight in another (exactly one).
    const classes = { 'X IPA 1': 11, 'X IPA 2': 8 };
    let n = 0;
    for (const [className, count] of Object.entries(classes)) {
      for (let i = 0; i < count; i++) {
        n++;
        const res = await api(server, 'POST', '/api/panel/admin/students', {
          token: adminToken,
          body: {
            participant_no: `2025-${String(n).padStart(3, '0')}`,
            name: `Siswa Nomor ${n} Dengan Nama Yang Cukup Panjang`,
            class_name: className,
            room: '',
            password: '',
          },
        });
        assert.equal(res.status, 200, res.text);
      }
    }
    const page = await browser.page();
    await page.goto(server.url + '/panel/login');
    await page.getByLabel('Username').fill('admin');
    await page.getByLabel('Password', { exact: true }).fill('rahasia-123');
    await page.getByRole('button', { name: 'Masuk' }).click();
    await page.getByRole('heading', { name: /^Halo, / }).waitFor();
    await page.close();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('eight cards to an A4 sheet at any window width, with the school name', async () => {
    const cases = [
      { address: '/panel/kartu?kelas=X%20IPA%201', pages: [8, 3] },
      { address: '/panel/kartu?kelas=X%20IPA%202', pages: [8] },
      // Every class at once: each class starts a fresh sheet.
      { address: '/panel/kartu?semua=1', pages: [8, 3, 8] },
    ];
    for (const viewport of [PHONE, DESKTOP]) {
      const page = await browser.page(viewport);
      for (const { address, pages } of cases) {
        await page.goto(server.url + address);
        const cards = page.locator('.login-card');
        await cards.nth(pages.reduce((a, b) => a + b) - 1).waitFor();
        assert.equal(await cards.count(), pages.reduce((a, b) => a + b), address);
        for (const text of await cards.allTextContents()) assert.match(text, /SMA Negeri 1 Contoh/);
        const pdf = await page.pdf({ format: 'A4', printBackground: true });
        assert.deepEqual(linksPerPage(pdf), pages, `${address} printed from a ${viewport.width} px window`);
      }
      await page.close();
    }
  });

  test('the class list offers all classes', async () => {
    const page = await browser.page(PHONE);
    await page.goto(server.url + '/panel/kartu');
    await page.getByLabel('Kelas').selectOption({ label: 'Semua kelas (19 siswa)' });
    await page.waitForURL('**/panel/kartu?semua=1');
    await page.getByRole('heading', { name: 'Kelas X IPA 2' }).waitFor();
    await page.getByText('19 kartu, 3 lembar A4.').waitFor();
    await snap(page, 'kartu-semua-kelas');
    await page.emulateMedia({ media: 'print' });
    await page.setViewportSize({ width: 794, height: 1123 });
    await page.screenshot({ path: new URL('./screenshots/kartu-cetak-a4.png', import.meta.url).pathname });
    await page.close();
  });
});
