-- Siswa yang dikeluarkan dari ujian yang diikutinya lewat kelas atau karena ujian
-- berlaku untuk semua siswa.
CREATE TABLE exam_excluded (
  exam_id INTEGER NOT NULL REFERENCES exams (id) ON DELETE CASCADE,
  student_id INTEGER NOT NULL REFERENCES students (id),
  PRIMARY KEY (exam_id, student_id)
);
CREATE INDEX exam_excluded_student ON exam_excluded (student_id);
