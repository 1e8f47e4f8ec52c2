-- Grup ujian untuk satu periode ujian (misalnya PAS semester ganjil).
CREATE TABLE exam_groups (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  archived INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
ALTER TABLE exams ADD COLUMN group_id INTEGER REFERENCES exam_groups (id);
CREATE INDEX exams_group ON exams (group_id);
