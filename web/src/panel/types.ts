export type Role = 'admin' | 'guru' | 'proktor';

export interface Staff {
  username: string;
  name: string;
  roles: Role[];
}

export interface StaffRow extends Staff {
  active: boolean;
}

export interface ServerSettings {
  school_name: string;
  mode: string;
  server_url: string;
  zone: string;
}

export interface BuildInfo {
  version?: string;
  commit?: string;
  date?: string;
  go?: string;
  platform?: string;
}

// Who can open the server: other devices through these addresses, only this computer (it
// listens on a loopback address), or nobody else (the computer has no network address).
export type Reach = 'network' | 'loopback' | 'no_network';

export interface SetupInfo {
  needed: boolean;
  suggested_urls?: string[];
  reach?: Reach;
  modes?: string[];
}

export interface LoginResponse {
  token: string;
  staff: Staff;
}

export const ROLES: Role[] = ['admin', 'guru', 'proktor'];

export const ROLE_LABELS: Record<Role, string> = {
  admin: 'Admin',
  guru: 'Guru',
  proktor: 'Proktor',
};

export const ROLE_DESCRIPTIONS: Record<Role, string> = {
  admin: 'mengatur siswa, staf, ruang, jadwal ujian, nilai, dan server',
  guru: 'menyusun bank soal, paket soal, ujian instan, dan mengoreksi esai',
  proktor: 'membuka ruang, memberi token, dan mengawasi siswa saat ujian',
};

export const MODE_LABELS: Record<string, { title: string; detail: string }> = {
  lan: { title: 'LAN', detail: 'Siswa hanya membuka ujian dari jaringan WiFi/kabel sekolah.' },
  online: { title: 'Online', detail: 'Siswa membuka ujian lewat internet dari mana saja.' },
  hibrida: { title: 'Hibrida', detail: 'Sebagian siswa di jaringan sekolah, sebagian lewat internet.' },
};

export const ZONES: { value: string; label: string }[] = [
  { value: 'WIB', label: 'WIB (UTC+7): Sumatra, Jawa, Kalimantan Barat dan Tengah' },
  { value: 'WITA', label: 'WITA (UTC+8): Bali, Nusa Tenggara, Kalimantan Timur, Selatan dan Utara, Sulawesi' },
  { value: 'WIT', label: 'WIT (UTC+9): Maluku dan Papua' },
];

// The school's zone as this computer's clock suggests it, WIB otherwise.
export function guessZone(): string {
  switch (new Date().getTimezoneOffset()) {
    case -480:
      return 'WITA';
    case -540:
      return 'WIT';
    default:
      return 'WIB';
  }
}
