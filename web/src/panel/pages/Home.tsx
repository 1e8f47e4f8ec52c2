import { useState } from 'preact/hooks';
import { Alert } from '../../shared/ui';
import { sectionsFor } from '../nav';
import { Link } from '../router';
import { noticeStore } from '../session';
import { ROLE_DESCRIPTIONS, ROLE_LABELS, type Staff } from '../types';

export function Home({ staff }: { staff: Staff }) {
  // The greeting after login or setup is shown once.
  const [notice] = useState(() => {
    const current = noticeStore.get();
    noticeStore.set(null);
    return current;
  });
  const sections = sectionsFor(staff).filter((s) => s.role !== null);
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Halo, {staff.name}</h1>
      {notice && <Alert kind={notice.kind}>{notice.text}</Alert>}
      <p class="muted">
        Kamu masuk sebagai <strong>{staff.username}</strong>.{' '}
        {staff.roles.map((r) => `${ROLE_LABELS[r]}: ${ROLE_DESCRIPTIONS[r]}`).join('; ')}.
      </p>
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
    </section>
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
