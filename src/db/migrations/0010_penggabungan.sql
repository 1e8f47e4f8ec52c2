-- Jawaban dari perangkat lama (versi sesi lama, setelah reset) menunggu keputusan
-- proktor: digabung atau diabaikan. Jawaban resmi tidak berubah sebelum digabung.
CREATE TABLE pending_merges (
  id INTEGER PRIMARY KEY,
  attempt_id INTEGER NOT NULL REFERENCES attempts (id),
  question_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  flagged INTEGER NOT NULL DEFAULT 0,
  client_seq INTEGER NOT NULL,
  session_version INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  decision TEXT CHECK (decision IN ('gabung', 'abaikan')),
  decided_by TEXT,
  decided_at INTEGER,
  UNIQUE (attempt_id, question_id, client_seq, session_version)
);
CREATE INDEX pending_merges_attempt ON pending_merges (attempt_id);
