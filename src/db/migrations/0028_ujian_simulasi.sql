-- Ujian simulasi (gladi): tidak masuk leger resmi dan dapat dihapus beserta datanya.
ALTER TABLE exams ADD COLUMN is_simulation INTEGER NOT NULL DEFAULT 0;
