-- Sesi login siswa. Yang disimpan hanya SHA-256 dari token; tokennya sendiri
-- tetap di peramban siswa.
CREATE TABLE student_sessions (
  token_hash TEXT PRIMARY KEY,
  student_id INTEGER NOT NULL REFERENCES students (id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX student_sessions_student ON student_sessions (student_id);
