#!/bin/sh
# Adds one student straight into the test server's database (there is no student API yet) and
# prints it as JSON. The hash is bcrypt (cost 4, enough for a test) of the password "siswa123".
set -eu
sqlite3 "$TAVI_DATA/tavi.db" <<'SQL'
.timeout 5000
INSERT INTO students (participant_no, name, class_name, password_hash, active, created_at)
VALUES ('2024-001', 'Budi Santoso', 'XII IPA 1', '$2b$04$3UpcXE4XbwWPvwLSTnhF7OLcTsxL4n1nZmN1bRCXuei9jmYZPl3Zy', 1,
        CAST(strftime('%s','now') AS INTEGER) * 1000);
SQL
echo '{"participant_no":"2024-001","password":"siswa123","name":"Budi Santoso"}'
