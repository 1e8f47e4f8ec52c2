-- Isian singkat dan esai: aturan pencocokan isian, rubrik dan skor maksimal esai.
-- Kolom-kolom ini tidak pernah dikirim ke siswa.
ALTER TABLE questions ADD COLUMN ignore_case INTEGER NOT NULL DEFAULT 1;
ALTER TABLE questions ADD COLUMN ignore_spaces INTEGER NOT NULL DEFAULT 1;
ALTER TABLE questions ADD COLUMN rubric TEXT NOT NULL DEFAULT '';
ALTER TABLE questions ADD COLUMN max_score REAL NOT NULL DEFAULT 1;
