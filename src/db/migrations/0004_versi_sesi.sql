-- Versi sesi pindah dari pengerjaan ke akun siswa: reset oleh proktor menaikkan
-- versi siswa, dan sesi dengan versi lebih rendah dikenali sebagai perangkat lama.
ALTER TABLE students ADD COLUMN session_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE student_sessions ADD COLUMN session_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE attempts DROP COLUMN session_version;
