// Unsaved work in the question editor: every way out of the page asks first, and the question
// being written outlives an ended session or a crashed tab on this device until it is saved.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, openBrowser, PHONE, setupThroughApi, snap, soon, startServer } from './harness.mjs';

describe('unsaved question', () => {
  let server;
  let browser;
  let teacher;
  let questionId;

  async function login(page) {
    await page.getByLabel('Username').fill(teacher.username);
    await page.getByLabel('Password', { exact: true }).fill(teacher.password);
    await page.getByRole('button', { name: 'Masuk' }).click();
  }

  // Answers the next confirmation with `accept` and returns its text.
  function answerNextDialog(page, accept) {
    return new Promise((resolve) => {
      page.once('dialog', async (d) => {
        const text = d.message();
        await (accept ? d.accept() : d.dismiss());
        resolve(text);
      });
    });
  }

  const keptDrafts = (page) =>
    page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tavi.panel.draf-soal.')));

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    const adminToken = await setupThroughApi(server);
    const created = await api(server, 'POST', '/api/panel/admin/staff', {
      token: adminToken,
      body: { username: 'bu.rina', name: 'Rina Guru Biologi', roles: ['guru'] },
    });
    assert.equal(created.status, 200, created.text);
    teacher = { username: 'bu.rina', password: created.json.password };
    const token = (await api(server, 'POST', '/api/panel/login', { body: teacher })).json.token;
    const q = await api(server, 'POST', '/api/panel/guru/questions', {
      token,
      body: {
        type: 'single_choice',
        format: 'plain',
        subject: 'Biologi',
        class_name: 'X',
        body: 'Organel penghasil energi sel adalah …',
        options: [
          { id: 0, body: 'Mitokondria', correct: true },
          { id: 0, body: 'Ribosom', correct: false },
        ],
      },
    });
    assert.equal(q.status, 200, q.text);
    questionId = q.json.id;
    const page = await browser.page();
    await page.goto(server.url + '/panel/login');
    await login(page);
    await page.getByRole('heading', { name: /^Halo, / }).waitFor();
    await page.close();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('menu, breadcrumb, Back and logout ask before dropping a typed question', async () => {
    const page = await browser.page();
    await page.goto(server.url + '/panel/bank-soal');
    await page.getByRole('heading', { name: 'Bank soal' }).waitFor();
    // Reached by a click, so that Back has an in-app page to return to.
    await page.evaluate(() => {
      history.pushState(null, '', '/panel/bank-soal/soal?mapel=Biologi');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByRole('heading', { name: 'Soal baru' }).waitFor();
    const typed = 'Proses pembentukan glukosa pada tumbuhan disebut …';
    await page.locator('#q-body').fill(typed);

    const ways = [
      ['side menu', () => page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Paket soal' }).click()],
      ['breadcrumb', () => page.getByRole('link', { name: '← Bank soal' }).click()],
      ['browser Back', () => page.evaluate(() => history.back())],
      ['logout', () => page.getByRole('button', { name: 'Keluar' }).click()],
    ];
    for (const [way, leave] of ways) {
      const asked = answerNextDialog(page, false);
      await leave();
      assert.match(await asked, /belum disimpan/, way);
      await soon(async () => assert.equal(await page.evaluate(() => location.pathname), '/panel/bank-soal/soal', way));
      assert.equal(await page.locator('#q-body').inputValue(), typed, way);
    }
    // Back and staying again leaves Back usable: the page's own address is restored each time.
    assert.equal(await page.evaluate(() => location.search), '?mapel=Biologi');

    // Agreeing gives the question up: no copy stays on the device.
    assert.deepEqual(await keptDrafts(page), ['tavi.panel.draf-soal.baru']);
    const asked = answerNextDialog(page, true);
    await page.getByRole('link', { name: '← Bank soal' }).click();
    await asked;
    await page.getByRole('heading', { name: 'Bank soal' }).waitFor();
    assert.deepEqual(await keptDrafts(page), []);

    // A saved question leaves without a question.
    await page.goto(server.url + `/panel/bank-soal/soal?id=${questionId}`);
    await page.getByRole('heading', { name: `Ubah soal #${questionId}` }).waitFor();
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      d.dismiss();
    });
    await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: 'Paket soal' }).click();
    await page.getByRole('heading', { name: 'Paket soal' }).waitFor();
    assert.equal(dialogs, 0);
    await page.close();
  });

  test('an edit survives an ended session and a crashed tab, and is dropped once saved', async () => {
    const editor = `/panel/bank-soal/soal?id=${questionId}`;
    const changed = 'Organel sel yang menghasilkan ATP adalah …';
    let page = await browser.page();
    await page.goto(server.url + editor);
    await page.getByRole('heading', { name: `Ubah soal #${questionId}` }).waitFor();
    await page.locator('#q-body').fill(changed);

    // The session ends elsewhere (another tab logs out); saving finds it gone.
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('tavi.panel.token')));
    assert.equal((await api(server, 'POST', '/api/panel/logout', { token })).status, 200);
    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByRole('heading', { name: 'Masuk panel staf' }).waitFor();
    await login(page);

    // Back on the same question, the kept edit is offered, not forced.
    await page.getByRole('heading', { name: `Ubah soal #${questionId}` }).waitFor();
    const offer = page.getByRole('status').filter({ hasText: 'belum sempat disimpan' });
    await offer.waitFor();
    assert.equal(await page.locator('#q-body').inputValue(), 'Organel penghasil energi sel adalah …');
    await snap(page, 'editor-draft-offer');
    await offer.getByRole('button', { name: 'Pulihkan' }).click();
    assert.equal(await page.locator('#q-body').inputValue(), changed);

    // A tab that dies takes no beforeunload question and no work with it.
    await page.locator('#q-body').fill(changed + ' (sel hewan)');
    await page.close({ runBeforeUnload: false });
    page = await browser.page(PHONE);
    await page.goto(server.url + editor);
    await page.getByRole('button', { name: 'Pulihkan' }).click();
    assert.equal(await page.locator('#q-body').inputValue(), changed + ' (sel hewan)');

    await page.getByRole('button', { name: 'Simpan soal' }).click();
    await page.getByText('Soal tersimpan.').waitFor();
    assert.deepEqual(await keptDrafts(page), []);
    const token2 = await page.evaluate(() => JSON.parse(localStorage.getItem('tavi.panel.token')));
    const stored = await api(server, 'GET', `/api/panel/guru/questions/${questionId}`, { token: token2 });
    assert.equal(stored.json.body, changed + ' (sel hewan)');

    // Nothing left to offer on the next visit.
    await page.reload();
    await page.getByRole('heading', { name: `Ubah soal #${questionId}` }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Pulihkan' }).count(), 0);
    await page.close();
  });
});
