-- Ruang yang ikut dalam sebuah sesi beserta proktor yang bertugas di sana.
-- Sesi tanpa baris di sini berlaku untuk semua ruang.
CREATE TABLE session_rooms (
  session_id INTEGER NOT NULL REFERENCES exam_sessions (id) ON DELETE CASCADE,
  room_id INTEGER NOT NULL REFERENCES rooms (id),
  proctor TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (session_id, room_id)
);
CREATE INDEX session_rooms_proctor ON session_rooms (proctor);
