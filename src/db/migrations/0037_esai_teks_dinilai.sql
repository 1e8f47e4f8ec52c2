-- Teks jawaban esai yang dinilai guru. Bila jawaban resmi berubah sesudahnya,
-- nilai guru gugur. NULL = dinilai sebelum kolom ini ada.
ALTER TABLE answer_scores ADD COLUMN graded_value TEXT;
