-- Format teks soal dan pilihannya: teks biasa atau markah ringan.
ALTER TABLE questions ADD COLUMN text_format TEXT NOT NULL DEFAULT 'plain' CHECK (text_format IN ('plain', 'rich'));
