// The service worker keeps the student page on the device: once it has been opened, the page opens
// again while the server is down. The staff panel is never kept.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, PHONE, setupThroughApi, startServer } from './harness.mjs';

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

test('the student page reopens while the server is down; the panel is not kept', async () => {
  // 127.0.0.1 is a secure origin, so the worker registers here as it would over https.
  const page = await browser.page(PHONE);
  await page.goto(server.url + '/');
  await page.getByRole('heading', { name: 'Masuk ujian' }).waitFor();
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);

  const panel = await browser.page();
  await panel.goto(server.url + '/panel/login');
  await panel.getByRole('heading', { name: 'Masuk panel staf' }).waitFor();
  await panel.close();

  const kept = await page.evaluate(async () => {
    const names = await caches.keys();
    const urls = [];
    for (const name of names) {
      for (const req of await (await caches.open(name)).keys()) urls.push(new URL(req.url).pathname);
    }
    return { names, urls };
  });
  assert.equal(kept.names.length, 1);
  assert.match(kept.names[0], /^tavi-app-[0-9a-f]{12}$/);
  assert.ok(kept.urls.includes('/'), 'the student page is kept');
  assert.deepEqual(kept.urls.filter((u) => /^\/(panel|api\/|assets\/panel-)/.test(u)), []);

  await server.stop();
  await page.reload();
  await page.getByRole('heading', { name: 'Masuk ujian' }).waitFor();
  await page.getByLabel('Nomor peserta').fill('2024-001');
  await page.getByLabel('Password', { exact: true }).fill('budi12');
  await page.getByRole('button', { name: 'Masuk' }).click();
  await page.getByRole('alert').filter({ hasText: 'Tidak bisa menghubungi server. Periksa koneksi WiFi.' }).waitFor();
  await page.close();
});
