-- Jawaban perangkat lama yang tiba setelah batas waktu (atau setelah siswa selesai)
-- ditangani seperti jawaban terlambat.
ALTER TABLE pending_merges ADD COLUMN late INTEGER NOT NULL DEFAULT 0;
