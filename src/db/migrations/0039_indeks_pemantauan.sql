-- Pemantauan ruang membaca percobaan terbaru tiap siswa dan jawaban terlambat yang belum
-- diputuskan setiap beberapa detik; tanpa indeks ini keduanya membaca seluruh tabel untuk tiap
-- siswa.
CREATE INDEX attempts_student ON attempts (student_id);

CREATE INDEX answer_log_late ON answer_log (attempt_id, question_id) WHERE late = 1;
