-- Ruang siswa saat pengerjaan dimulai; NULL untuk pengerjaan lama atau tanpa ruang.
ALTER TABLE attempts ADD COLUMN room_id INTEGER REFERENCES rooms (id);
