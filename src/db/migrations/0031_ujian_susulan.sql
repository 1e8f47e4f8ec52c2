-- Ujian susulan mencatat ujian yang disusulinya.
ALTER TABLE exams ADD COLUMN makeup_of INTEGER REFERENCES exams (id);
