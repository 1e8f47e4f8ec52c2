-- Akun siswa yang diimpor khusus untuk simulasi; hanya akun ini yang ikut terhapus
-- bersama data simulasi.
ALTER TABLE students ADD COLUMN is_simulation INTEGER NOT NULL DEFAULT 0;
