-- Pengacakan urutan soal dan urutan pilihan per siswa.
ALTER TABLE exams ADD COLUMN shuffle_questions INTEGER NOT NULL DEFAULT 0;
ALTER TABLE exams ADD COLUMN shuffle_options INTEGER NOT NULL DEFAULT 0;
