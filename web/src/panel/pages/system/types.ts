// Backups and server health as the admin endpoints send them.

export const BACKUPS_PATH = '/panel/backup';
export const HEALTH_PATH = '/panel/kesehatan-server';

export type BackupKind = 'otomatis' | 'manual' | 'sebelumupdate';

export interface BackupInfo {
  name: string;
  kind: BackupKind;
  size: number;
  created_at: number;
}

export interface BackupSettings {
  interval_hours: number;
  keep: number;
}

export interface BackupStatus {
  last_ok_at: number;
  last_try_at: number;
  last_error: string;
  next_at: number;
}

export interface BackupList {
  backups: BackupInfo[];
  status: BackupStatus;
  settings: BackupSettings;
  intervals: number[];
  dir: string;
}

export interface Health {
  at: number;
  cpu_percent: number | null;
  tavi_cpu: number | null;
  load1: number | null;
  cores: number;
  mem_total: number | null;
  mem_available: number | null;
  tavi_mem: number;
  disk_total: number | null;
  disk_free: number | null;
  db_bytes: number;
  threads: number;
  uptime_sec: number;
  platform: string;
}

export interface HealthPoint {
  at: number;
  online: number;
  saves: number;
  p95_ms: number | null;
  cpu: number | null;
  tavi_cpu: number | null;
  mem: number | null;
}

export interface SaveSummary {
  count: number;
  p50_ms: number;
  p95_ms: number;
  max_ms: number;
}

export interface HealthResponse {
  system: Health;
  online: number;
  saves: SaveSummary;
  version: string;
  every_ms: number;
  points: HealthPoint[];
}

export const KIND_LABELS: Record<BackupKind, string> = {
  otomatis: 'Otomatis',
  manual: 'Manual',
  sebelumupdate: 'Sebelum update',
};

// Bytes for people: "1,5 GB", "820 MB", "12 KB".
export function formatBytes(n: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return v.toLocaleString('id-ID', { maximumFractionDigits: digits, minimumFractionDigits: 0 }) + ' ' + units[i];
}

// A moment in the computer's own time: "12 Mar 2026 07.30".
export function formatTime(ms: number): string {
  return new Date(ms).toLocaleString('id-ID', { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}
