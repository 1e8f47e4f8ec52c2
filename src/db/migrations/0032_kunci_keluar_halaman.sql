-- Lama keluar halaman (detik) sebelum layar siswa dikunci; 0 = tidak pernah dikunci.
ALTER TABLE exams ADD COLUMN lock_after_seconds INTEGER NOT NULL DEFAULT 5;
