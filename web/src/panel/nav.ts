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
  { role: null, title: '', items: [{ path: '/panel', label: 'Beranda' }] },
  {
    role: 'admin',
    title: 'Admin',
    items: [
      { path: '/panel/siswa', label: 'Siswa' },
      { path: '/panel/kartu', label: 'Kartu login' },
      { path: '/panel/ruang', label: 'Ruang' },
      { path: '/panel/ujian', label: 'Jadwal ujian' },
      { path: '/panel/staf', label: 'Akun staf' },
      { path: '/panel/pengaturan', label: 'Pengaturan' },
    ],
  },
  {
    role: 'guru',
    title: 'Guru',
    items: [
      { path: '/panel/bank-soal', label: 'Bank soal' },
      { path: '/panel/ujian-instan', label: 'Ujian instan' },
      { path: '/panel/koreksi', label: 'Koreksi esai' },
    ],
  },
  {
    role: 'proktor',
    title: 'Proktor',
    items: [
      { path: '/panel/ruang-ujian', label: 'Ruang & token' },
      { path: '/panel/pengawasan', label: 'Pengawasan ruang' },
    ],
  },
];

export function sectionsFor(staff: Staff): NavSection[] {
  return NAV.filter((section) => section.role === null || staff.roles.includes(section.role));
}

// The section a path belongs to, or undefined for an unknown path.
export function sectionOf(path: string): NavSection | undefined {
  return NAV.find((section) => section.items.some((item) => item.path === path));
}

export function labelOf(path: string): string | undefined {
  for (const section of NAV) {
    const item = section.items.find((i) => i.path === path);
    if (item) return item.label;
  }
  return undefined;
}
