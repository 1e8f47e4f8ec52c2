-- Kunci nilai: sejak waktu ini nilai ujian final sampai admin membuka kuncinya.
ALTER TABLE exams ADD COLUMN grades_locked_at INTEGER;
