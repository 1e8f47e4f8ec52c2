-- Resi selesai ujian: kode resi, jumlah soal terjawab dan nomor server terakhir
-- saat resi dibuat. Kode resi unik bila ada.
ALTER TABLE attempts ADD COLUMN receipt_code TEXT;
ALTER TABLE attempts ADD COLUMN receipt_answered INTEGER;
ALTER TABLE attempts ADD COLUMN receipt_server_seq INTEGER;
CREATE UNIQUE INDEX attempts_receipt_code ON attempts (receipt_code) WHERE receipt_code IS NOT NULL;
