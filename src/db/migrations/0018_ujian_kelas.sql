-- Kelas peserta ujian, pembatasan ke jaringan sekolah, dan pembuat ujian.
CREATE TABLE exam_classes (
  exam_id INTEGER NOT NULL REFERENCES exams (id) ON DELETE CASCADE,
  class_name TEXT NOT NULL,
  PRIMARY KEY (exam_id, class_name)
);
ALTER TABLE exams ADD COLUMN school_network_only INTEGER NOT NULL DEFAULT 0;
ALTER TABLE exams ADD COLUMN created_by TEXT NOT NULL DEFAULT '';
