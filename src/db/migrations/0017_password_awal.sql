-- Password awal siswa disimpan agar kartu peserta dapat dicetak ulang per kelas;
-- '' berarti tidak diketahui. Login tetap memeriksa password_hash.
ALTER TABLE students ADD COLUMN initial_password TEXT NOT NULL DEFAULT '';
