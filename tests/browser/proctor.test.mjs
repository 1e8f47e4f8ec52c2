// The proctor's panel on exam morning, on a phone, against a real server and the real student app:
// the live monitor follows a student's answers, unsent answers and lock without a reload; added
// time reaches the student's timer; a reset sends the old phone away (with its count of unsent
// answers) and the new one continues the same attempt; a forced finish ends with a receipt that
// the lookup finds from the code as a student reads it. Then the selection and room actions, the
// decisions on old-device and late answers with another proctor deciding first, and a monitor
// that says how old its data is while the server is away and comes back by itself.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, PHONE, snap, staffLogin } from './harness.mjs';
import { allSent, arrangeExam, launch, login, official, openQuestion, PROCTOR, rows, startExam, startTavi } from './student-exam.mjs';

const STUDENTS = [
  'Ani Lestari',
  'Budi Santoso',
  'Citra Dewi',
  'Dedi Kurnia',
  'Eko Prasetyo',
  'Fajar Nugroho',
  'Gita Maharani',
].map((name, k) => ({ participant_no: `2024-50${k + 1}`, name, password: '' }));
const [ANI, BUDI, CITRA, DEDI, EKO, FAJAR, GITA] = STUDENTS;

// What the student app does, through the API: for the students whose screens the test is not about.
async function studentStarts(server, exam, student) {
  const login = await api(server, 'POST', '/api/student/login', { body: { participant_no: student.participant_no, password: student.password } });
  assert.equal(login.status, 200, login.text);
  const token = login.json.token;
  const start = await api(server, 'POST', '/api/student/attempt/start', { token, body: { token: exam.token, exam_id: exam.exam } });
  assert.equal(start.status, 200, start.text);
  return { token, attempt: start.json.attempt.id };
}

async function sendAnswers(server, who, answers) {
  const res = await api(server, 'POST', `/api/student/attempt/${who.attempt}/answers`, {
    token: who.token,
    body: { answers: answers.map(([question_id, value, client_seq]) => ({ question_id, value, flagged: false, client_seq })) },
  });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

const row = (page, student) => page.locator(`li[data-participant="${student.participant_no}"]`);
// The row shows `text` in the cell `testid`, and reaches it without a reload.
const rowShows = (page, student, testid, text, timeout = 25000) =>
  row(page, student).getByTestId(testid).filter({ hasText: new RegExp(`^${text}$`) }).waitFor({ timeout });

// Seconds on the student's timer ("1:29:05" or "29:05").
const timerSeconds = async (page) =>
  (await page.getByRole('timer').textContent())
    .trim()
    .split(':')
    .reduce((s, part) => s * 60 + Number(part), 0);

async function panelLogin(page, server, password) {
  await page.goto(server.url + '/panel/login');
  await page.getByLabel('Username').fill(PROCTOR.username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Masuk' }).click();
  await page.getByRole('heading', { name: 'Halo, Rina Pengawas' }).waitFor();
}

// Through the menu, as on a phone.
async function openMenu(page, label) {
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('navigation', { name: 'Menu panel' }).getByRole('link', { name: label }).click();
}

// Runs `action` from the student's "Tindakan" dialog and confirms it.
async function act(page, student, action, confirm = action) {
  await row(page, student).getByRole('button', { name: `Tindakan untuk ${student.name}` }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: action }).click();
  return { dialog, confirm: () => dialog.getByRole('button', { name: confirm }).click() };
}

const notice = (page, text) => page.locator('.notice > span').filter({ hasText: text }).waitFor();

describe('proctor panel', () => {
  let server;
  let exam;
  let proctor;
  let page;
  let options;

  before(async () => {
    server = await startTavi();
    exam = await arrangeExam(server, { students: STUDENTS });
    // Option ids of the first two questions, in the order the students see them (no shuffling).
    options = [];
    for (const id of exam.ids.slice(0, 2)) {
      options.push((await api(server, 'GET', `/api/panel/guru/questions/${id}`, { token: exam.staff })).json.options.map((o) => o.id));
    }
    proctor = await launch();
    page = await proctor.page(PHONE);
    await panelLogin(page, server, exam.proctorPassword);
    await openMenu(page, 'Ruang saya');
    await page.getByRole('heading', { name: 'Ruang saya' }).waitFor();
    await page.getByLabel('Token Lab 1', { exact: true }).waitFor();
    await page.getByTestId('live-status').filter({ hasText: 'Langsung' }).waitFor({ timeout: 15000 });
    // Set once: still there at the end means the page was never reloaded.
    await page.evaluate(() => (window.sameMonitorPage = true));
  });

  after(async () => {
    await proctor?.close();
    await server?.stop();
  });

  test('a student watched, given time, moved to a new phone and finished by force; the receipt found from its code', async () => {
    const phone = await launch();
    const newPhone = await launch();
    try {
      // Budi's screen locked after leaving the page for a minute.
      const budi = await studentStarts(server, exam, BUDI);
      const violation = await api(server, 'POST', `/api/student/attempt/${budi.attempt}/violation`, { token: budi.token, body: { duration_ms: 60000 } });
      assert.equal(violation.json.locked, true);

      const student = await phone.page(PHONE);
      await login(student, server.url, ANI);
      await startExam(student, exam.token);
      await rowShows(page, ANI, 'answered', '0/5');
      await student.getByRole('article', { name: 'Soal nomor 1' }).getByRole('radio').nth(2).check();
      await allSent(student);
      await rowShows(page, ANI, 'answered', '1/5');
      assert.match(await row(page, ANI).textContent(), /Online.*Mengerjakan/);

      // On a phone the counters are one row of filters: the first student follows closely under
      // the monitor's heading, and a locked student makes "Bermasalah" count at once.
      const headingBox = await page.getByRole('heading', { name: 'Pemantauan siswa' }).boundingBox();
      const firstRow = await page.locator('li[data-participant]').first().boundingBox();
      assert.ok(firstRow.y - headingBox.y < 300, `first student ${firstRow.y - headingBox.y}px below the heading`);
      await page.getByRole('group', { name: 'Saring siswa' }).getByRole('button', { name: /^Bermasalah [1-9]/ }).waitFor();

      // Filters: the locked one, the ones not started.
      await row(page, BUDI).getByText('Terkunci').waitFor();
      await page.getByRole('group', { name: 'Saring siswa' }).getByRole('button', { name: /^Terkunci/ }).click();
      assert.deepEqual(await page.locator('li[data-participant]').evaluateAll((els) => els.map((e) => e.dataset.participant)), [BUDI.participant_no]);
      await page.getByRole('group', { name: 'Saring siswa' }).getByRole('button', { name: /^Belum mulai/ }).click();
      const notStarted = await page.locator('li[data-participant]').evaluateAll((els) => els.map((e) => e.dataset.participant));
      assert.ok(notStarted.includes(CITRA.participant_no) && !notStarted.includes(ANI.participant_no), notStarted.join());
      await page.getByRole('group', { name: 'Saring siswa' }).getByRole('button', { name: /^Semua/ }).click();

      // Ten more minutes for Ani: her timer moves by itself.
      const before = await timerSeconds(student);
      const extend = await act(page, ANI, 'Tambah waktu');
      await extend.dialog.getByRole('button', { name: '10', exact: true }).click();
      await extend.confirm();
      await notice(page, /^Waktu Ani Lestari ditambah 10 menit; batas barunya pukul \d\d\.\d\d\.$/);
      await student.waitForFunction(
        (min) => {
          const parts = document.querySelector('[role=timer]').textContent.trim().split(':').map(Number);
          return parts.reduce((s, p) => s * 60 + p, 0) > min;
        },
        before + 540,
        { timeout: 20000 },
      );

      // An answer that cannot leave the phone: the proctor sees it waiting on the device.
      await phone.context.route('**/api/student/attempt/*/answers', (route) =>
        route.request().method() === 'POST' ? route.abort('failed') : route.continue(),
      );
      await openQuestion(student, 2);
      await student.getByRole('article', { name: 'Soal nomor 2' }).getByRole('checkbox').first().check();
      await student.getByTestId('pending').filter({ hasText: '1 jawaban belum terkirim' }).waitFor();
      await rowShows(page, ANI, 'pending', '1');
      await snap(page, 'proktor-pantau');

      // Budi's lock is lifted from the card's own button.
      await row(page, BUDI).getByRole('button', { name: `Buka kunci ${BUDI.name}` }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Buka kunci layar' }).click();
      await notice(page, 'Layar Budi Santoso sudah dibuka.');
      // Said next to the student's row, where the proctor is looking, not at the top of the list.
      await page.locator(`li[data-participant="${BUDI.participant_no}"] + li.row-notice`).filter({ hasText: 'Layar Budi Santoso sudah dibuka.' }).waitFor();
      await row(page, BUDI).getByText('Terkunci').waitFor({ state: 'detached' });
      const lock = await api(server, 'GET', `/api/student/attempt/${budi.attempt}/lock`, { token: budi.token });
      assert.equal(lock.json.locked, false);

      // The reset: the old phone learns it was moved and says what it still holds.
      const reset = await act(page, ANI, 'Reset ke perangkat baru');
      await reset.confirm();
      await notice(page, /^Ani Lestari sudah di-reset\./);
      await student
        .getByText(
          'Sesi ujianmu sudah dipindah ke perangkat lain oleh pengawas. Ada 1 jawaban di HP ini yang belum terkirim; beri tahu pengawas dan jangan hapus data browser.',
        )
        .waitFor({ timeout: 25000 });

      // The new phone continues the same attempt: same paper in the same order, the sent answer
      // in place, new answers numbered after the server's.
      const fresh = await newPhone.page(PHONE);
      await login(fresh, server.url, ANI);
      await fresh.getByRole('timer').waitFor();
      // It opens on the first question without an answer: the second.
      await fresh.getByRole('article', { name: 'Soal nomor 2' }).waitFor();
      await openQuestion(fresh, 1);
      await fresh.waitForFunction(() => document.querySelectorAll('article[aria-label="Soal nomor 1"] input[type=radio]')[2]?.checked, null, {
        timeout: 15000,
      });
      await openQuestion(fresh, 3);
      await fresh.getByRole('article', { name: 'Soal nomor 3' }).getByText('Jumlah sudut dalam segitiga adalah 180 derajat.').waitFor();
      await fresh.getByRole('article', { name: 'Soal nomor 3' }).getByRole('radio').first().check();
      await allSent(fresh);
      const held = official(server, ANI.participant_no);
      assert.equal(held[exam.ids[0]].value, options[0][2]);
      assert.ok(held[exam.ids[2]].client_seq > held[exam.ids[0]].client_seq);
      assert.equal(held[exam.ids[1]], undefined, 'the answer left on the old phone is not official');
      await rowShows(page, ANI, 'answered', '2/5');

      // Finished by force: the student's screen ends with a receipt.
      const finish = await act(page, ANI, 'Kumpulkan paksa');
      await finish.confirm();
      await notice(page, 'Ujian Ani Lestari sudah dikumpulkan (2 soal terjawab).');
      const code = (await fresh.getByTestId('receipt-code').textContent({ timeout: 25000 })).trim();
      assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
      await rowShows(page, ANI, 'time-left', '—');
      assert.match(await row(page, ANI).textContent(), /Selesai/);
      assert.equal(await page.evaluate(() => window.sameMonitorPage), true, 'the monitor moved without a reload');

      // The receipt as the student reads it out: lower case, a space instead of the dash.
      await openMenu(page, 'Cek resi');
      await page.getByLabel('Kode resi').fill(code.toLowerCase().replace('-', ' '));
      await page.getByRole('button', { name: 'Cari' }).click();
      const found = page.getByRole('article', { name: `Resi ${code}` });
      await found.getByRole('heading', { name: ANI.name }).waitFor();
      assert.match(await found.textContent(), new RegExp(`${ANI.participant_no}.*Ulangan Matematika XI.*2 dari 5 soal`));
      await snap(page, 'proktor-cek-resi');
      await page.getByLabel('Kode resi').fill('zzzz 2222');
      await page.getByRole('button', { name: 'Cari' }).click();
      await page.getByRole('alert').filter({ hasText: 'Kode resi tidak ditemukan. Periksa lagi penulisannya.' }).waitFor();

      assert.deepEqual([...phone.errors, ...newPhone.errors], []);
    } finally {
      await phone.close();
      await newPhone.close();
    }
  });

  test('selection and room actions, old-device and late answers decided once, and a monitor that says when its data is old', async () => {
    await openMenu(page, 'Ruang saya');
    const started = {};
    for (const s of [DEDI, EKO, FAJAR, GITA]) started[s.participant_no] = await studentStarts(server, exam, s);
    const who = (s) => started[s.participant_no];
    await sendAnswers(server, who(FAJAR), [[exam.ids[0], options[0][0], 1]]);
    await sendAnswers(server, who(GITA), [
      [exam.ids[0], options[0][0], 1],
      [exam.ids[1], [options[1][0]], 2],
    ]);
    await rowShows(page, GITA, 'answered', '2/5');

    // Five more minutes for the whole room.
    const endsBefore = rows(server, `SELECT ends_at FROM attempts WHERE id = ${who(DEDI).attempt}`)[0].ends_at;
    await page.getByRole('button', { name: 'Tambah waktu ruang' }).click();
    const dialog = page.getByRole('dialog', { name: 'Tambah waktu ruang' });
    await dialog.getByRole('button', { name: '5', exact: true }).click();
    await dialog.getByRole('button', { name: 'Tambah waktu' }).click();
    await notice(page, /^Waktu \d+ siswa di Lab 1 ditambah 5 menit\.$/);
    assert.equal(rows(server, `SELECT ends_at FROM attempts WHERE id = ${who(DEDI).attempt}`)[0].ends_at, endsBefore + 5 * 60000);

    // A selection finished by force; the one who never started is named as skipped.
    for (const s of [DEDI, EKO, CITRA]) await row(page, s).getByRole('checkbox', { name: `Pilih ${s.name}` }).check();
    const bar = page.getByRole('region', { name: 'Siswa yang dipilih' });
    await bar.getByText('3 siswa dipilih').waitFor();
    await bar.getByRole('button', { name: 'Kumpulkan paksa' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Kumpulkan semua yang dipilih' }).click();
    await notice(page, '2 siswa sudah dikumpulkan. Dilewati: Citra Dewi (belum mulai).');
    assert.deepEqual(
      rows(server, `SELECT status FROM attempts WHERE id IN (${who(DEDI).attempt}, ${who(EKO).attempt}) ORDER BY id`).map((r) => r.status),
      ['finished', 'finished'],
    );

    // A selection moved to new devices; their old phones still deliver an answer each.
    for (const s of [FAJAR, GITA]) await row(page, s).getByRole('checkbox', { name: `Pilih ${s.name}` }).check();
    await bar.getByRole('button', { name: 'Reset perangkat' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Reset semua yang dipilih' }).click();
    await notice(page, /^2 siswa sudah di-reset/);
    assert.equal((await sendAnswers(server, who(FAJAR), [[exam.ids[0], options[0][1], 2]])).moved, true);
    await sendAnswers(server, who(GITA), [
      [exam.ids[0], options[0][3], 3],
      [exam.ids[1], [options[1][0], options[1][2]], 4],
    ]);

    // Fajar's old answer merged from the list of his card.
    await row(page, FAJAR).getByRole('button', { name: `Tinjau jawaban perangkat lama ${FAJAR.name}` }).click({ timeout: 25000 });
    let merges = page.getByRole('dialog', { name: `Jawaban perangkat lama: ${FAJAR.name}` });
    const item = merges.getByRole('list', { name: 'Jawaban perangkat lama' }).getByRole('listitem');
    await item.first().waitFor();
    assert.equal(await item.count(), 1);
    assert.match(await item.first().textContent(), /Soal 1.*Perangkat lama\s*B.*Jawaban resmi\s*A/);
    await snap(page, 'proktor-jawaban-perangkat-lama');
    await merges.getByRole('button', { name: 'Gabungkan soal 1' }).click();
    await merges.getByRole('status').filter({ hasText: '1 jawaban digabungkan.' }).waitFor();
    await merges.getByText('Tidak ada jawaban perangkat lama yang menunggu.').waitFor();
    assert.equal(official(server, FAJAR.participant_no)[exam.ids[0]].value, options[0][1]);
    await merges.getByRole('button', { name: 'Tutup' }).click();

    // Gita's: another proctor ignores them while this one is still looking.
    await row(page, GITA).getByRole('button', { name: `Tinjau jawaban perangkat lama ${GITA.name}` }).click({ timeout: 25000 });
    merges = page.getByRole('dialog', { name: `Jawaban perangkat lama: ${GITA.name}` });
    await merges.getByRole('button', { name: 'Gabungkan soal 2' }).waitFor();
    assert.match(await merges.textContent(), /Soal 2.*Perangkat lama\s*A, C.*Jawaban resmi\s*A/);
    const other = await api(server, 'POST', `/api/panel/proktor/students/${GITA.participant_no}/merges`, { token: exam.staff, body: { action: 'abaikan', ids: [] } });
    assert.equal(other.json.decided, 2);
    await merges.getByRole('button', { name: 'Gabungkan soal 2' }).click();
    await merges.getByRole('status').filter({ hasText: 'Tidak ada jawaban perangkat lama yang menunggu. Daftar dimuat ulang.' }).waitFor();
    await merges.getByRole('list', { name: 'Jawaban perangkat lama' }).waitFor({ state: 'detached' });
    assert.deepEqual(official(server, GITA.participant_no)[exam.ids[1]].value, [options[1][0]]);
    await merges.getByRole('button', { name: 'Tutup' }).click();

    // Late answers: Dedi's and Eko's phones send after their attempts were finished.
    await sendAnswers(server, who(DEDI), [[exam.ids[0], options[0][1], 1]]);
    await sendAnswers(server, who(EKO), [
      [exam.ids[0], options[0][3], 1],
      [exam.ids[1], [options[1][2], options[1][0]].sort((a, b) => a - b), 2],
    ]);
    const lateFigure = page.getByRole('group', { name: 'Saring siswa' }).getByRole('link', { name: /^Terlambat \d+$/ });
    await lateFigure.click({ timeout: 25000 });
    await page.getByRole('heading', { name: 'Jawaban terlambat' }).waitFor();
    const eko = page.getByRole('article', { name: EKO.name });
    await eko.getByRole('button', { name: `Terima soal 1 ${EKO.name}` }).waitFor();
    assert.match(await eko.textContent(), /Soal 1.*Jawaban terlambat\s*D.*Jawaban resmi\s*—/);
    assert.match(await eko.textContent(), /Soal 2.*Jawaban terlambat\s*A, C/);
    await snap(page, 'proktor-jawaban-terlambat');
    await eko.getByRole('button', { name: `Terima soal 1 ${EKO.name}` }).click();
    await page.getByRole('status').filter({ hasText: '1 jawaban diterima.' }).waitFor();
    await eko.getByRole('button', { name: `Terima soal 1 ${EKO.name}` }).waitFor({ state: 'detached' });
    assert.equal(official(server, EKO.participant_no)[exam.ids[0]].value, options[0][3]);

    // Dedi's was refused by another proctor first.
    const dediLate = (await api(server, 'GET', '/api/panel/proktor/late', { token: exam.staff })).json.late.find((l) => l.participant_no === DEDI.participant_no);
    assert.equal((await api(server, 'POST', '/api/panel/proktor/late', { token: exam.staff, body: { action: 'tolak', ids: [dediLate.id] } })).json.decided, 1);
    await page.getByRole('button', { name: `Tolak soal 1 ${DEDI.name}` }).click();
    await page.getByRole('status').filter({ hasText: 'Jawaban ini sudah diputuskan atau tidak ada lagi. Daftar dimuat ulang.' }).waitFor();
    await page.getByRole('article', { name: DEDI.name }).waitFor({ state: 'detached' });

    // What is left, by selection.
    await eko.getByRole('checkbox', { name: `Pilih soal 2 ${EKO.name}` }).check();
    await page.getByRole('region', { name: 'Yang dipilih' }).getByRole('button', { name: 'Tolak yang dipilih' }).click();
    await page.getByRole('status').filter({ hasText: '1 jawaban ditolak.' }).waitFor();
    await page.getByText('Tidak ada jawaban terlambat yang menunggu keputusan.').waitFor();
    assert.equal(rows(server, `SELECT COUNT(*) AS n FROM late_decisions`)[0].n, 3);

    // The server goes away: the monitor says how old its data is, then comes back by itself.
    await openMenu(page, 'Ruang saya');
    await page.getByTestId('live-status').filter({ hasText: 'Langsung' }).waitFor({ timeout: 15000 });
    await page.evaluate(() => (window.sameMonitorPage = true));
    await server.down();
    const stale = page.getByTestId('live-status').filter({ hasText: /Data terakhir diperbarui \d+ detik lalu\./ });
    await stale.waitFor({ timeout: 20000 });
    await snap(page, 'proktor-pantau-terputus');
    await server.up();
    await page.getByTestId('live-status').filter({ hasText: 'Langsung' }).waitFor({ timeout: 45000 });
    await rowShows(page, FAJAR, 'answered', '1/5');
    assert.equal(await page.evaluate(() => window.sameMonitorPage), true);

    assert.deepEqual(proctor.errors, []);
    assert.deepEqual(proctor.outside, []);
  });

  test('the administrator sees every room at once on the school overview, read only', async () => {
    const admin = await launch();
    try {
      const overview = await admin.page(PHONE);
      await staffLogin(overview, server.url, 'admin', 'rahasia-123');
      await openMenu(overview, 'Pantauan sekolah');
      await overview.getByRole('heading', { name: 'Pantauan sekolah' }).waitFor();
      const lab = overview.locator('tr[data-room="Lab 1"]');
      await lab.locator('td[data-label="Peserta"]').filter({ hasText: /^7$/ }).waitFor();
      // The same counters as the proctors' summary.
      const summary = (await api(server, 'GET', '/api/panel/admin/overview', { token: exam.admin })).json;
      const room = summary.rooms.find((r) => r.room_name === 'Lab 1');
      for (const [label, key] of [
        ['Selesai', 'finished'],
        ['Mengerjakan', 'working'],
      ]) {
        assert.equal(await lab.locator(`td[data-label="${label}"]`).textContent(), String(room[key]), label);
      }
      await overview.locator('tr[data-room="Semua ruang"]').waitFor();
      // Nothing to press: acting on a student stays with the room's proctor.
      assert.equal(await overview.locator('main button').count(), 0);
      await snap(overview, 'admin-pantauan-sekolah');
      assert.deepEqual(admin.errors, []);
    } finally {
      await admin.close();
    }
  });
});
