-- Log jawaban hanya boleh ditambah. Barisnya hanya boleh dihapus bersama data
-- ujian simulasi.
CREATE TRIGGER answer_log_no_update BEFORE UPDATE ON answer_log
BEGIN
  SELECT RAISE(ABORT, 'answer_log hanya boleh ditambah, tidak boleh diubah');
END;

CREATE TRIGGER answer_log_no_delete BEFORE DELETE ON answer_log
WHEN NOT EXISTS (
  SELECT 1
  FROM attempts a
  JOIN exams e ON e.id = a.exam_id
  WHERE a.id = OLD.attempt_id AND e.is_simulation = 1
)
BEGIN
  SELECT RAISE(ABORT, 'answer_log ujian biasa tidak boleh dihapus');
END;
