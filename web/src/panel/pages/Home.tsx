import { useEffect, useState } from 'preact/hooks';
import { Alert } from '../../shared/ui';
import { panelApi } from '../api';
import { sectionsFor } from '../nav';
import { Link } from '../router';
import { noticeStore } from '../session';
import { ROLE_DESCRIPTIONS, ROLE_LABELS, type Reach, type Staff } from '../types';
import { ReachWarning } from './SchoolFields';

export function Home({ staff }: { staff: Staff }) {
  // The greeting after login or setup is shown once.
  const [notice] = useState(() => {
    const current = noticeStore.get();
    noticeStore.set(null);
    return current;
  });
  const admin = staff.roles.includes('admin');
  // The administrator's menu is the checklist below; the other roles keep their shortcuts.
  const sections = sectionsFor(staff).filter((s) => s.role !== null && s.role !== 'admin');
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Halo, {staff.name}</h1>
      {notice && <Alert kind={notice.kind}>{notice.text}</Alert>}
      <p class="muted">
        Kamu masuk sebagai <strong>{staff.username}</strong>.{' '}
        {staff.roles.map((r) => `${ROLE_LABELS[r]}: ${ROLE_DESCRIPTIONS[r]}`).join('; ')}.
      </p>
      {admin && <Checklist staff={staff} />}
      {sections.length > 0 && (
        <div class="tiles">
          {sections.map((section) => (
            <div class="card tile" key={section.title}>
              <h2>{section.title}</h2>
              <ul>
                {section.items.map((item) => (
                  <li key={item.path}>
                    <Link href={item.path}>{item.label}</Link>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

interface Step {
  key: string;
  label: string;
  done: boolean;
  detail: string;
  href: string | null;
  action: string;
}

interface Facts {
  school: string;
  reach?: Reach;
  rooms: number;
  students: number;
  staff: number;
  packages: number;
  exams: number;
}

// What a school needs before its first exam morning, in the order it is usually done, each with
// what is there already and where to do it.
function steps(f: Facts, teacher: boolean): Step[] {
  return [
    {
      key: 'sekolah',
      label: 'Nama sekolah',
      done: f.school.trim() !== '',
      detail: f.school.trim() || 'Belum diisi.',
      href: '/panel/pengaturan',
      action: 'Pengaturan',
    },
    {
      key: 'ruang',
      label: 'Ruang ujian',
      done: f.rooms > 0,
      detail: f.rooms > 0 ? `${f.rooms} ruang` : 'Belum ada ruang.',
      href: '/panel/ruang',
      action: 'Atur ruang',
    },
    {
      key: 'siswa',
      label: 'Siswa',
      done: f.students > 0,
      detail: f.students > 0 ? `${f.students} siswa` : 'Belum ada siswa.',
      href: '/panel/siswa',
      action: 'Tambah siswa',
    },
    {
      key: 'staf',
      label: 'Akun guru dan proktor',
      done: f.staff > 0,
      detail: f.staff > 0 ? `${f.staff} akun selain akunmu` : 'Baru akunmu sendiri.',
      href: '/panel/staf',
      action: 'Tambah akun',
    },
    {
      key: 'paket',
      label: 'Paket soal',
      done: f.packages > 0,
      detail: f.packages > 0 ? `${f.packages} paket` : teacher ? 'Belum ada paket soal.' : 'Belum ada paket soal. Paket disusun oleh guru.',
      href: teacher ? '/panel/paket-soal' : null,
      action: 'Susun paket',
    },
    {
      key: 'ujian',
      label: 'Jadwal ujian',
      done: f.exams > 0,
      detail: f.exams > 0 ? `${f.exams} ujian` : 'Belum ada ujian terjadwal.',
      href: '/panel/ujian',
      action: 'Buat jadwal',
    },
  ];
}

function Checklist({ staff }: { staff: Staff }) {
  const [facts, setFacts] = useState<Facts | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    Promise.all([
      panelApi<{ settings: { school_name: string }; reach?: Reach }>('/api/panel/admin/settings'),
      panelApi<{ staff: { username: string }[]; me: string }>('/api/panel/admin/staff'),
      panelApi<{ exams: unknown[]; packages: unknown[]; rooms: unknown[]; classes: { students: number }[] }>('/api/panel/admin/exams'),
    ])
      .then(([settings, staffList, exams]) => {
        if (!live) return;
        setFacts({
          school: settings.settings.school_name,
          reach: settings.reach,
          rooms: exams.rooms.length,
          students: exams.classes.reduce((n, c) => n + c.students, 0),
          staff: staffList.staff.filter((s) => s.username !== staffList.me).length,
          packages: exams.packages.length,
          exams: exams.exams.length,
        });
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, []);
  // The home page stays usable without its checklist: the menu has every page.
  if (failed) return null;
  if (!facts) return <p class="muted">Memeriksa persiapan sekolah…</p>;
  const list = steps(facts, staff.roles.includes('guru'));
  const left = list.filter((s) => !s.done).length;
  return (
    <>
      <ReachWarning reach={facts.reach} />
      <section class="card checklist" aria-labelledby="checklist-title">
        <h2 id="checklist-title">{left === 0 ? 'Sekolah siap ujian' : 'Persiapan hari pertama'}</h2>
        <p class="muted">
          {left === 0 ? 'Semua langkah sudah selesai.' : `${list.length - left} dari ${list.length} langkah selesai.`}
        </p>
        <ol class="checklist-steps">
          {list.map((s) => (
            <li key={s.key} class={s.done ? 'is-done' : ''} data-step={s.key}>
              <span class="check-mark" aria-hidden="true">
                {s.done ? '✓' : ''}
              </span>
              <span class="check-text">
                <strong>{s.label}</strong>
                <span class="visually-hidden">{s.done ? ' (selesai)' : ' (belum)'}</span>
                <span class="muted">{s.detail}</span>
              </span>
              {s.href && (
                <Link href={s.href} class={s.done ? 'check-link' : 'btn btn-secondary check-link'}>
                  {s.done ? 'Buka' : s.action}
                  <span class="visually-hidden"> · {s.label}</span>
                </Link>
              )}
            </li>
          ))}
        </ol>
      </section>
    </>
  );
}

export function Placeholder({ title }: { title: string }) {
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">{title}</h1>
      <Alert kind="info">Bagian ini sedang disiapkan dan akan tersedia di versi berikutnya.</Alert>
    </section>
  );
}

export function Forbidden() {
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Tidak ada izin</h1>
      <Alert kind="warning">Akunmu tidak punya izin untuk membuka halaman ini.</Alert>
      <p>
        <Link href="/panel">Kembali ke beranda</Link>
      </p>
    </section>
  );
}

export function NotFound() {
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Halaman tidak ditemukan</h1>
      <p>Alamat ini tidak ada di panel.</p>
      <p>
        <Link href="/panel">Kembali ke beranda</Link>
      </p>
    </section>
  );
}
