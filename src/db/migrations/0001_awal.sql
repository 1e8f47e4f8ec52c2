-- Pengaturan aplikasi disimpan sebagai pasangan kunci dan nilai
-- (nama sekolah, mode, zona waktu, dan sejenisnya).
CREATE TABLE app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
