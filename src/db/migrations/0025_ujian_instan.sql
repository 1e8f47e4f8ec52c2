-- Ujian instan yang dimulai guru tanpa jadwal, ruang atau proktor, dengan tokennya
-- sendiri. Token ujian instan unik; ujian biasa bertoken ''.
ALTER TABLE exams ADD COLUMN instant INTEGER NOT NULL DEFAULT 0;
ALTER TABLE exams ADD COLUMN token TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX exams_token ON exams (token) WHERE token != '';
