-- Bank soal bersama: mata pelajaran, kelas, pembuat dan waktu perubahan soal.
ALTER TABLE questions ADD COLUMN subject TEXT NOT NULL DEFAULT '';
ALTER TABLE questions ADD COLUMN class_name TEXT NOT NULL DEFAULT '';
ALTER TABLE questions ADD COLUMN created_by TEXT NOT NULL DEFAULT '';
ALTER TABLE questions ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX questions_subject ON questions (subject, class_name);
