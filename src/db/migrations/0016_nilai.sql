-- Nilai per soal dan ringkasan nilai per pengerjaan.
CREATE TABLE answer_scores (
  attempt_id INTEGER NOT NULL REFERENCES attempts (id),
  question_id INTEGER NOT NULL,
  points REAL NOT NULL,
  earned REAL,
  correct INTEGER,
  manual INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  graded_by TEXT NOT NULL DEFAULT '',
  graded_at INTEGER NOT NULL,
  PRIMARY KEY (attempt_id, question_id)
);

CREATE TABLE attempt_scores (
  attempt_id INTEGER PRIMARY KEY REFERENCES attempts (id),
  earned REAL NOT NULL,
  max_points REAL NOT NULL,
  score REAL NOT NULL,
  correct_count INTEGER NOT NULL,
  pending_essays INTEGER NOT NULL,
  graded_at INTEGER NOT NULL
);
