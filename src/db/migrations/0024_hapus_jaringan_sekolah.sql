-- Pembatasan ujian ke jaringan sekolah tidak dipakai lagi.
ALTER TABLE exams DROP COLUMN school_network_only;
