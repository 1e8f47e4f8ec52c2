-- Pelanggaran keluar halaman ujian (hanya ditambah) dan kunci layar pada
-- pengerjaan sampai proktor membukanya.
CREATE TABLE violations (
  id INTEGER PRIMARY KEY,
  attempt_id INTEGER NOT NULL REFERENCES attempts (id),
  kind TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  locked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX violations_attempt ON violations (attempt_id);
ALTER TABLE attempts ADD COLUMN locked_at INTEGER;
