-- Skema inti ujian: ruang, siswa, staf, gambar, bank soal, ujian dengan sesinya,
-- pengerjaan siswa, jawaban resmi dan log semua jawaban yang pernah diterima.
CREATE TABLE rooms (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  token TEXT,
  token_rotated_at INTEGER
);

CREATE TABLE students (
  id INTEGER PRIMARY KEY,
  participant_no TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  class_name TEXT NOT NULL,
  room_id INTEGER REFERENCES rooms (id),
  password_hash TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE INDEX students_room ON students (room_id);

CREATE TABLE staff (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  roles TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);

CREATE TABLE media (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE questions (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('single_choice', 'multiple_choice', 'true_false', 'short_answer', 'essay')),
  body TEXT NOT NULL,
  media_id INTEGER REFERENCES media (id),
  answer_key TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE options (
  id INTEGER PRIMARY KEY,
  question_id INTEGER NOT NULL REFERENCES questions (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  body TEXT NOT NULL,
  is_correct INTEGER NOT NULL DEFAULT 0,
  UNIQUE (question_id, position)
);

CREATE TABLE exams (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  subject TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE exam_questions (
  exam_id INTEGER NOT NULL REFERENCES exams (id) ON DELETE CASCADE,
  question_id INTEGER NOT NULL REFERENCES questions (id),
  position INTEGER NOT NULL,
  points REAL NOT NULL DEFAULT 1,
  PRIMARY KEY (exam_id, question_id),
  UNIQUE (exam_id, position)
);

CREATE TABLE exam_sessions (
  id INTEGER PRIMARY KEY,
  exam_id INTEGER NOT NULL REFERENCES exams (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'scheduled' CHECK (status IN ('scheduled', 'open', 'closed'))
);

CREATE TABLE attempts (
  id INTEGER PRIMARY KEY,
  exam_id INTEGER NOT NULL REFERENCES exams (id),
  session_id INTEGER NOT NULL REFERENCES exam_sessions (id),
  student_id INTEGER NOT NULL REFERENCES students (id),
  status TEXT NOT NULL DEFAULT 'in_progress' CHECK (status IN ('in_progress', 'finished', 'timed_out')),
  seed INTEGER NOT NULL,
  session_version INTEGER NOT NULL DEFAULT 1,
  last_server_seq INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  finished_at INTEGER,
  UNIQUE (exam_id, student_id)
);
CREATE INDEX attempts_session ON attempts (session_id);

CREATE TABLE answers (
  attempt_id INTEGER NOT NULL REFERENCES attempts (id) ON DELETE CASCADE,
  question_id INTEGER NOT NULL REFERENCES questions (id),
  value TEXT NOT NULL,
  flagged INTEGER NOT NULL DEFAULT 0,
  client_seq INTEGER NOT NULL,
  server_seq INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (attempt_id, question_id)
) WITHOUT ROWID;

CREATE TABLE answer_log (
  id INTEGER PRIMARY KEY,
  attempt_id INTEGER NOT NULL REFERENCES attempts (id),
  question_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  flagged INTEGER NOT NULL DEFAULT 0,
  client_seq INTEGER NOT NULL,
  server_seq INTEGER NOT NULL,
  session_version INTEGER NOT NULL,
  late INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL
);
CREATE INDEX answer_log_attempt ON answer_log (attempt_id, question_id);
