// What a proctor prints or shows for a room on exam morning: the room token on a projector (the
// whole screen, following a rotation by itself), the attendance list with every student of the
// room, and the exam report with its counts of present, absent and finished students and the
// incidents the system saw, each sheet without the panel's menu on paper.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, DESKTOP, PHONE, snap, staffLogin } from './harness.mjs';
import { arrangeExam, launch, PROCTOR, startTavi } from './student-exam.mjs';

const STUDENTS = ['Ani Lestari', 'Budi Santoso', 'Citra Dewi'].map((name, k) => ({
  participant_no: `2024-70${k + 1}`,
  name,
  password: '',
}));
const [ANI, BUDI, CITRA] = STUDENTS;

async function startAs(server, exam, student) {
  const login = await api(server, 'POST', '/api/student/login', { body: { participant_no: student.participant_no, password: student.password } });
  assert.equal(login.status, 200, login.text);
  const start = await api(server, 'POST', '/api/student/attempt/start', { token: login.json.token, body: { token: exam.token, exam_id: exam.exam } });
  assert.equal(start.status, 200, start.text);
  return { token: login.json.token, attempt: start.json.attempt.id };
}

describe('printables of a room', () => {
  let server;
  let exam;
  let browser;
  let page;

  before(async () => {
    server = await startTavi();
    exam = await arrangeExam(server, { students: STUDENTS });
    // Ani finishes, Budi leaves the page long enough to be locked, Citra never comes.
    const ani = await startAs(server, exam, ANI);
    const finish = await api(server, 'POST', `/api/student/attempt/${ani.attempt}/finish`, { token: ani.token, body: {} });
    assert.equal(finish.status, 200, finish.text);
    const budi = await startAs(server, exam, BUDI);
    const violation = await api(server, 'POST', `/api/student/attempt/${budi.attempt}/violation`, { token: budi.token, body: { duration_ms: 60000 } });
    assert.equal(violation.json.locked, true);

    browser = await launch();
    page = await browser.page(PHONE);
    await staffLogin(page, server.url, PROCTOR.username, exam.proctorPassword);
    await page.goto(server.url + '/panel/ruang-ujian');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the token fills a projector screen and follows a rotation', async () => {
    await page.getByRole('link', { name: 'Token di proyektor Lab 1' }).click();
    const token = page.locator('.projector-token');
    await token.filter({ hasText: exam.token }).waitFor();
    await page.setViewportSize(DESKTOP);
    const box = await token.boundingBox();
    // Large enough for the back row: well over a third of the screen's width.
    assert.ok(box.width > DESKTOP.width / 3, `token ${box.width}px wide`);
    assert.ok(box.x >= 0 && box.x + box.width <= DESKTOP.width);
    const rotated = await api(server, 'POST', `/api/panel/proktor/rooms/${exam.room}/rotate`, { token: exam.staff });
    const next = rotated.json.rooms.find((r) => r.id === exam.room).token;
    assert.notEqual(next, exam.token);
    await token.filter({ hasText: next }).waitFor({ timeout: 10000 });
    exam.token = next;
    await page.setViewportSize(PHONE);
    await snap(page, 'token-proyektor');
    await page.getByRole('link', { name: 'Kembali' }).click();
    await page.getByRole('heading', { name: 'Ruang saya' }).waitFor();
  });

  test('the attendance list names every student of the room and who did not come', async () => {
    await page.getByRole('link', { name: 'Daftar hadir Lab 1' }).click();
    const sheet = page.locator('[data-sheet="hadir"]');
    await sheet.waitFor();
    const text = await sheet.textContent();
    for (const s of STUDENTS) assert.ok(text.includes(s.name) && text.includes(s.participant_no), s.name);
    assert.ok(text.includes('Ulangan Matematika XI') && text.includes('Lab 1') && text.includes('Rina Pengawas'), text);
    const citra = sheet.locator('tr', { hasText: CITRA.name });
    assert.match(await citra.textContent(), /Tidak hadir/);
    assert.doesNotMatch(await sheet.locator('tr', { hasText: ANI.name }).textContent(), /Tidak hadir/);

    // On paper the sheet alone: no menu, no buttons.
    await page.emulateMedia({ media: 'print' });
    assert.equal(await page.getByRole('button', { name: 'Cetak' }).isVisible(), false);
    assert.equal(await page.locator('.topbar').isVisible(), false);
    assert.equal(await sheet.isVisible(), true);
    await page.emulateMedia({ media: 'screen' });
    await snap(page, 'daftar-hadir');
  });

  test('the exam report counts present, absent and finished and lists the incidents', async () => {
    await page.goto(server.url + '/panel/ruang-ujian');
    await page.getByRole('link', { name: 'Berita acara Lab 1' }).click();
    const sheet = page.locator('[data-sheet="berita"]');
    await sheet.waitFor();
    const count = async (key) => (await sheet.locator(`[data-count="${key}"]`).textContent()).trim();
    assert.equal(await count('total'), '3');
    assert.equal(await count('present'), '2');
    assert.equal(await count('absent'), '1');
    assert.equal(await count('finished'), '1');
    const text = await sheet.textContent();
    assert.match(text, new RegExp(`${BUDI.name}: 1 kali meninggalkan halaman ujian, layar masih terkunci`));
    assert.ok(text.includes(CITRA.participant_no), 'the absent student is named');
    assert.ok(text.includes('Pengawas') && text.includes('Rina Pengawas') && text.includes('Kepala Sekolah'), text);
    await snap(page, 'berita-acara');
  });
});
