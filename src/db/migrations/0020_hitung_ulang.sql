-- Antrean hitung ulang nilai setelah kunci jawaban berubah; dikosongkan oleh
-- pekerjaan latar belakang.
CREATE TABLE regrade_queue (
  attempt_id INTEGER PRIMARY KEY REFERENCES attempts (id),
  queued_at INTEGER NOT NULL
);
