-- Paket soal yang disusun guru. Ujian yang memakai paket menyalin isinya ke
-- exam_questions dan mencatat paket asalnya.
CREATE TABLE packages (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  class_name TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE package_questions (
  package_id INTEGER NOT NULL REFERENCES packages (id) ON DELETE CASCADE,
  question_id INTEGER NOT NULL REFERENCES questions (id),
  position INTEGER NOT NULL,
  points REAL NOT NULL DEFAULT 1,
  PRIMARY KEY (package_id, question_id),
  UNIQUE (package_id, position)
);

ALTER TABLE exams ADD COLUMN package_id INTEGER REFERENCES packages (id);
