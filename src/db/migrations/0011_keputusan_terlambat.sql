-- Keputusan proktor atas jawaban terlambat (terima atau tolak), satu baris per
-- baris answer_log; log jawaban sendiri tidak diubah. Tampilan late_pending
-- berisi jawaban terlambat yang belum diputuskan dan masih lebih baru daripada
-- jawaban resmi soal yang sama.
CREATE TABLE late_decisions (
  log_id INTEGER PRIMARY KEY REFERENCES answer_log (id),
  decision TEXT NOT NULL CHECK (decision IN ('terima', 'tolak')),
  decided_by TEXT NOT NULL,
  decided_at INTEGER NOT NULL
);

CREATE VIEW late_pending AS
SELECT l.*
FROM answer_log l
WHERE l.late = 1
  AND NOT EXISTS (SELECT 1 FROM late_decisions d WHERE d.log_id = l.id)
  AND l.client_seq > COALESCE(
    (SELECT a.client_seq FROM answers a WHERE a.attempt_id = l.attempt_id AND a.question_id = l.question_id),
    0);
