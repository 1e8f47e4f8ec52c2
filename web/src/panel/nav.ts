import type { Role, Staff } from './types';

export interface NavItem {
  path: string;
  label: string;
}

export interface NavSection {
  // null: every staff member.
  role: Role | null;
  title: string;
  items: NavItem[];
}

// The panel's menu. A section shows only to staff holding its role; admin does not imply the
// others, as on the server.
export const NAV: NavSection[] = [
  {
    role: null,
    title: '',
    items: [{ path: '/panel', label: 'Beranda' }],
  },
  {
    role: 'admin',
    title: 'Admin',
    items: [
      { path: '/panel/pantauan', label: 'Pantauan sekolah' },
      { path: '/panel/siswa', label: 'Siswa' },
      { path: '/panel/kartu', label: 'Kartu login' },
      { path: '/panel/ruang', label: 'Ruang' },
      { path: '/panel/ujian', label: 'Jadwal ujian' },
      { path: '/panel/leger', label: 'Leger nilai' },
      { path: '/panel/bukti-siswa', label: 'Bukti jawaban' },
      { path: '/panel/staf', label: 'Akun staf' },
      { path: '/panel/backup', label: 'Backup' },
      { path: '/panel/kesehatan-server', label: 'Kesehatan server' },
      { path: '/panel/pengaturan', label: 'Pengaturan' },
    ],
  },
  {
    role: 'guru',
    title: 'Guru',
    items: [
      { path: '/panel/bank-soal', label: 'Bank soal' },
      { path: '/panel/paket-soal', label: 'Paket soal' },
      { path: '/panel/ujian-instan', label: 'Ujian instan' },
      { path: '/panel/koreksi', label: 'Koreksi esai' },
      { path: '/panel/hasil-ujian', label: 'Hasil ujian' },
    ],
  },
  {
    role: 'proktor',
    title: 'Proktor',
    items: [
      { path: '/panel/ruang-ujian', label: 'Ruang saya' },
      { path: '/panel/jawaban-terlambat', label: 'Jawaban terlambat' },
      { path: '/panel/cek-resi', label: 'Cek resi' },
    ],
  },
  { role: null, title: 'Akun', items: [{ path: '/panel/akun', label: 'Ganti password' }] },
];

export function sectionsFor(staff: Staff): NavSection[] {
  return NAV.filter((section) => section.role === null || staff.roles.includes(section.role));
}

// A menu item owns its own path and the pages below it (/panel/bank-soal/soal belongs to
// /panel/bank-soal); the home page owns only itself.
function owns(item: NavItem, path: string): boolean {
  return item.path === path || (item.path !== '/panel' && path.startsWith(item.path + '/'));
}

// The section a path belongs to, or undefined for an unknown path.
export function sectionOf(path: string): NavSection | undefined {
  return NAV.find((section) => section.items.some((item) => owns(item, path)));
}

// The menu item a path belongs to.
export function itemOf(path: string): NavItem | undefined {
  for (const section of NAV) {
    const item = section.items.find((i) => owns(i, path));
    if (item) return item;
  }
  return undefined;
}

export function labelOf(path: string): string | undefined {
  return itemOf(path)?.label;
}
