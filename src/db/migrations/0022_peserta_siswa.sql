-- Siswa yang ditambahkan satu per satu sebagai peserta ujian, di samping kelasnya.
CREATE TABLE exam_students (
  exam_id INTEGER NOT NULL REFERENCES exams (id) ON DELETE CASCADE,
  student_id INTEGER NOT NULL REFERENCES students (id),
  PRIMARY KEY (exam_id, student_id)
);
CREATE INDEX exam_students_student ON exam_students (student_id);
