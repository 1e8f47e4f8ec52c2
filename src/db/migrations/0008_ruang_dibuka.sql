-- Ruang dibuka dan ditutup oleh proktor, dengan selang rotasi token per ruang.
-- Ruang yang sudah punya token dianggap terbuka sejak token terakhir diganti.
ALTER TABLE rooms ADD COLUMN opened_at INTEGER;
ALTER TABLE rooms ADD COLUMN token_interval_minutes INTEGER NOT NULL DEFAULT 15;
UPDATE rooms SET opened_at = token_rotated_at WHERE token IS NOT NULL AND token != '';
