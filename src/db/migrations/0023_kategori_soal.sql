-- Kategori soal di dalam mata pelajaran dan kelas (folder mapel, kelas, kategori).
ALTER TABLE questions ADD COLUMN category TEXT NOT NULL DEFAULT '';
CREATE INDEX questions_category ON questions (subject, class_name, category);
