-- Urutan manual ujian dalam satu hari; 0 = belum diatur.
ALTER TABLE exams ADD COLUMN day_order INTEGER NOT NULL DEFAULT 0;
