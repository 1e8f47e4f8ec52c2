-- Sesi yang ditutup oleh kunci nilai; membuka kunci hanya membuka kembali sesi ini.
ALTER TABLE exam_sessions ADD COLUMN closed_by_lock INTEGER NOT NULL DEFAULT 0;
