/*
 * Manages student accounts: checks and normalises input, creates, changes, moves, switches on and
 * off, resets and bulk-imports students, and reads the lists behind the admin screens, the printed
 * cards and the exports. Create, update and import clean a copy of the input with CleanStudent
 * against the room map from RoomIDs. They then do any bcrypt hashing before db.Write opens, and
 * check and write inside it. Every change that actually writes something logs its audit row in the
 * same transaction, so a failure rolls back both together. The read functions run in db.Read and
 * fill plain structs, which the Write* functions turn into JSON.
 */
#include "auth/students.h"

#include <algorithm>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "auth/password.h"
#include "auth/session.h"
#include "auth/staff_accounts.h"
#include "base/json_read.h"
#include "base/text.h"

namespace tavi::auth {

namespace {

// Limits for a password chosen by hand, compared with size(), so they count bytes rather than
// characters; a multibyte character counts for more than one.
constexpr size_t minPasswordBytes = 4;
constexpr size_t maxPasswordBytes = 30;

// The message for an import row whose number belongs to an account of the other kind.
// ImportConflicts picks this one when simulation accounts are imported over a real number, and the
// next one for the opposite case.
constexpr std::string_view msgRealNumber =
    "Nomor peserta ini milik siswa sungguhan. Akun simulasi harus memakai nomor lain (mis. diawali SIM).";
constexpr std::string_view msgSimulationNumber =
    "Nomor peserta ini akun simulasi. Hapus dulu data simulasi, atau import dengan centang \"Akun simulasi\".";

// A password is typed from a card into a form field: blanks, tabs and other control characters
// (NUL above all, which would cut the password short for crypt) have no place in it.
bool badPasswordChar(std::string_view s) {
  // Walks the string one decoded code point at a time; len reports how many bytes that code point
  // used. It rejects a blank, C0 controls, DEL and the C1 controls 0x80 to 0x9f.
  while (!s.empty()) {
    size_t len = 0;
    const char32_t r = text::DecodeRune(s, len);
    if (r == ' ' || r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) return true;
    s.remove_prefix(len);
  }
  return false;
}

// Whether the student has an attempt in progress right now.
Result<bool> isWorking(db::Conn& c, int64_t studentId) {
  // EXISTS yields 0 or 1; value_or(0) also treats a query that returns no value as "not working".
  auto n = c.QueryInt("SELECT EXISTS (SELECT 1 FROM attempts WHERE student_id = ? AND status = 'in_progress')",
                      studentId);
  if (!n) return Fail(n.error());
  return n->value_or(0) != 0;
}

// The id of the room named exactly `name`, nullopt for an empty name. A room removed since the
// form was checked is refused like one that never existed.
Result<std::optional<int64_t>> roomIdIn(db::Conn& tx, std::string_view name, size_t index) {
  // An empty name means no room (room_id left empty) and is not an error. index only goes into the
  // error text, so an import names the failing row.
  if (name.empty()) return std::optional<int64_t>{};
  auto id = tx.QueryInt("SELECT id FROM rooms WHERE name = ?", name);
  if (!id) return Fail(id.error());
  // This is checked again inside the transaction, even though CleanStudent already checked the
  // name against RoomIDs. A room deleted between that read and this write must still fail.
  if (!*id) {
    return Fail(InvalidStudentError(
        index, fmt::format("Ruang {} belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang.", text::Quote(name))));
  }
  return *id;
}

Result<std::vector<std::string>> hashStudentPasswords(std::span<const std::string> passwords) {
  // Background priority makes hashAll use only its own lower-priority threads, so hashing a large
  // import does not compete with the calling thread.
  return hashAll(passwords, [](std::string_view pw) { return HashStudentPassword(pw); }, HashPriority::Background);
}

}  // namespace

// index is zero-based and the text counts from one: index 0 reads "siswa ke-1". The bare message
// also travels as an InvalidStudent payload.
Error InvalidStudentError(size_t index, std::string message) {
  return Error(ErrInvalidStudent, fmt::format("siswa ke-{}: {}", index + 1, message))
      .withPayload(InvalidStudent{index, std::move(message)});
}

// Gives the bare message when the error carries the InvalidStudent payload. Any other error, such
// as a database failure, gives its full text.
std::string InvalidStudentMessage(const Error& err) {
  if (const auto* p = err.payload<InvalidStudent>()) return p->message;
  return err.text();
}

// An inactive account reports "nonaktif" even when it is a simulation account. ListStudentsExport
// matches the requested statuses against these three strings.
std::string ExportStudent::Status() const {
  if (!active) return "nonaktif";
  if (card.simulation) return "simulasi";
  return "aktif";
}

// Normalises `in` in place and returns the first problem as a user message, or "" when the input
// is valid; callers test empty(). The checks run in a fixed order, so a row with several problems
// reports only the first one. Every field is trimmed before it is checked, so " A1 " is stored as
// "A1".
std::string CleanStudent(const RoomMap& rooms, StudentInput& in) {
  in.participantNo = std::string(text::TrimSpace(in.participantNo));
  // Collapsing would turn a tab or a line break inside the name into a blank and hide it: look at
  // the trimmed name as it was typed.
  const bool nameHasControl = text::HasControlOrBidi(text::TrimSpace(in.name));
  in.name = text::CollapseSpace(in.name);
  in.className = std::string(text::TrimSpace(in.className));
  in.room = std::string(text::TrimSpace(in.room));
  // The password is trimmed as well, so blanks around it never reach the hash or the card.
  in.password = std::string(text::TrimSpace(in.password));

  if (in.participantNo.empty()) return "Nomor peserta belum diisi.";
  if (!ValidParticipantNo(in.participantNo)) {
    return "Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi).";
  }
  // A name containing a control or bidi character gets the same message as an empty name.
  if (in.name.empty() || nameHasControl) return "Nama belum diisi.";
  // Length limits count code points, not bytes.
  if (text::RuneCount(in.name) > MaxStudentNameRunes) return "Nama terlalu panjang (maks. 100 karakter).";
  if (in.className.empty() || text::HasControlOrBidi(in.className)) return "Kelas belum diisi.";
  if (text::RuneCount(in.className) > MaxClassRunes) return "Kelas terlalu panjang (maks. 30 karakter).";
  // An empty password passes: the caller then generates one. Only a password that was given is
  // checked for length and characters.
  if (!in.password.empty() && (in.password.size() < minPasswordBytes || in.password.size() > maxPasswordBytes ||
                               badPasswordChar(in.password))) {
    return "Password harus 4–30 karakter tanpa spasi (atau kosongkan agar dibuat otomatis).";
  }
  // Checked against the map read before any transaction; roomIdIn checks again inside it.
  if (!in.room.empty() && !rooms.contains(in.room)) {
    return fmt::format("Ruang {} belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang.", text::Quote(in.room));
  }
  return "";
}

Result<std::string> HashStudentPassword(std::string_view password) { return HashPassword(password, StudentCost); }

// Cleans a copy of the input, generates a password when none was given, and hashes it before the
// write transaction opens. Returns the password as plain text; it is also stored in
// initial_password, which ListCards prints.
Result<std::string> CreateStudent(db::DB& db, std::string_view actor, int64_t now, const StudentInput& input) {
  auto rooms = RoomIDs(db);
  if (!rooms) return Fail(rooms.error());
  StudentInput in = input;
  if (std::string msg = CleanStudent(*rooms, in); !msg.empty()) return Fail(InvalidStudentError(0, std::move(msg)));
  // A password is generated only after the input has passed validation.
  if (in.password.empty()) in.password = NewStudentPassword();
  auto hash = HashStudentPassword(in.password);
  if (!hash) return Fail(hash.error());

  auto s = db.Write([&](db::Conn& tx) -> Status {
    // The duplicate check runs inside the transaction, so a taken number fails with
    // ErrParticipantTaken before the insert is tried.
    auto taken = tx.QueryInt("SELECT id FROM students WHERE participant_no = ?", in.participantNo);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrParticipantTaken);
    auto room = roomIdIn(tx, in.room, 0);
    if (!room) return Fail(room.error());
    // A single new student is always active and never a simulation account; only ImportStudents
    // sets is_simulation.
    auto ins = tx.Run(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash,
                                               initial_password, active, is_simulation, created_at)
                         VALUES (?, ?, ?, ?, ?, ?, 1, 0, ?))",
                      in.participantNo, in.name, in.className, *room, *hash, in.password, now);
    if (!ins) return ins;
    audit::Details d{{"nama", in.name}, {"kelas", in.className}, {"ruang", in.room}};
    return audit::Log(tx, actor, "siswa.tambah", in.participantNo, d, now);
  });
  if (!s) return Fail(s.error());
  return in.password;
}

// The path's participantNo replaces the one in the input. A password in the input is still
// validated by CleanStudent but is never stored: only name, class and room are written.
Status UpdateStudent(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t now,
                     const StudentInput& input) {
  auto rooms = RoomIDs(db);
  if (!rooms) return Fail(rooms.error());
  StudentInput in = input;
  in.participantNo = std::string(participantNo);
  if (std::string msg = CleanStudent(*rooms, in); !msg.empty()) return Fail(InvalidStudentError(0, std::move(msg)));

  return db.Write([&](db::Conn& tx) -> Status {
    auto row = tx.QueryRow(R"(SELECT s.id, s.name, s.class_name, IFNULL(r.name, '')
                              FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                              WHERE s.participant_no = ?)",
                           in.participantNo);
    // A missing student becomes ErrStudentNotFound; every other error passes through unchanged.
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrStudentNotFound) : row.error());
    const int64_t id = row->Int(0);
    const std::string oldName = row->Text(1), oldClass = row->Text(2), oldRoom = row->Text(3);
    audit::Details d;
    // Records a [before, after] pair only for a field that changed. For example, class "X-1" to
    // "X-2" adds kelas: ["X-1", "X-2"], while an unchanged name adds nothing.
    auto diff = [&](std::string_view key, const std::string& before, const std::string& after) {
      if (before != after) d[key] = boost::json::array{boost::json::string(before), boost::json::string(after)};
    };
    diff("nama", oldName, in.name);
    diff("kelas", oldClass, in.className);
    diff("ruang", oldRoom, in.room);
    // With nothing changed, the function writes no update and no audit row.
    if (d.empty()) return {};
    auto room = roomIdIn(tx, in.room, 0);
    if (!room) return Fail(room.error());
    auto upd = tx.Run("UPDATE students SET name = ?, class_name = ?, room_id = ? WHERE id = ?", in.name,
                      in.className, *room, id);
    if (!upd) return upd;
    return audit::Log(tx, actor, "siswa.ubah", in.participantNo, d, now);
  });
}

// The target class is trimmed and checked with the same rules as a class in CleanStudent. Returns
// how many students actually changed class.
Result<int64_t> MoveClass(db::DB& db, std::string_view actor, std::span<const std::string> participantNos,
                          std::string_view className, int64_t now) {
  const std::string target(text::TrimSpace(className));
  if (target.empty() || text::RuneCount(target) > MaxClassRunes || text::HasControlOrBidi(target)) {
    return Fail(InvalidStudentError(0, "Kelas tujuan harus diisi (maks. 30 karakter)."));
  }
  if (participantNos.empty()) return Fail(InvalidStudentError(0, "Pilih siswa yang dipindahkan."));
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    std::vector<std::string> moved;
    for (const auto& no : participantNos) {
      // `class_name <> ?` skips students already in the target class, and an unknown number
      // matches no row. Either way tx.Changes() is 0 and the student is left out. For example,
      // three numbers where one is already in the class and one is unknown return 1; a number
      // listed twice counts once.
      auto s = tx.Run("UPDATE students SET class_name = ? WHERE participant_no = ? AND class_name <> ?", target, no,
                      target);
      if (!s) return Fail(s.error());
      if (tx.Changes() > 0) moved.push_back(no);
    }
    // An audit row is written only when someone moved, with the target class as its subject.
    if (!moved.empty()) {
      audit::Details d{{"siswa", boost::json::value_from(moved)}};
      if (auto a = audit::Log(tx, actor, "siswa.pindah_kelas", target, d, now); !a) return Fail(a.error());
    }
    return static_cast<int64_t>(moved.size());
  });
}

// Switching off is refused with ErrStudentWorking while an attempt is in progress. Otherwise the
// student's open sessions are revoked before the flag changes, all in one transaction.
Status SetStudentActive(db::DB& db, std::string_view actor, std::string_view participantNo, bool active,
                        int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto row = tx.QueryRow("SELECT id, active FROM students WHERE participant_no = ?", participantNo);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrStudentNotFound) : row.error());
    const int64_t id = row->Int(0);
    // The account already has the requested state: nothing is written and nothing is audited.
    if (row->Bool(1) == active) return {};
    if (!active) {
      auto working = isWorking(tx, id);
      if (!working) return Fail(working.error());
      if (*working) return Fail(ErrStudentWorking);
      // Only sessions not yet revoked get the timestamp, so earlier revocation times stay as they
      // were.
      auto rev = tx.Run("UPDATE student_sessions SET revoked_at = ? WHERE student_id = ? AND revoked_at IS NULL",
                        now, id);
      if (!rev) return rev;
    }
    auto upd = tx.Run("UPDATE students SET active = ? WHERE id = ?", active, id);
    if (!upd) return upd;
    return audit::Log(tx, actor, active ? "siswa.aktifkan" : "siswa.nonaktifkan", participantNo, {}, now);
  });
}

// The password is generated and hashed before the transaction opens. The update also overwrites
// initial_password, so cards print the new password. An unknown number is detected by Changes()
// being 0, and the generated password is then dropped.
Result<std::string> ResetStudentPassword(db::DB& db, std::string_view actor, std::string_view participantNo,
                                         int64_t now) {
  std::string password = NewStudentPassword();
  auto hash = HashStudentPassword(password);
  if (!hash) return Fail(hash.error());
  auto s = db.Write([&](db::Conn& tx) -> Status {
    auto upd = tx.Run("UPDATE students SET password_hash = ?, initial_password = ? WHERE participant_no = ?", *hash,
                      password, participantNo);
    if (!upd) return upd;
    if (tx.Changes() == 0) return Fail(ErrStudentNotFound);
    return audit::Log(tx, actor, "siswa.reset_password", participantNo, {}, now);
  });
  if (!s) return Fail(s.error());
  return password;
}

Result<ImportResult> ImportStudents(db::DB& db, std::string_view actor, std::span<const StudentInput> inputs,
                                    bool simulation, int64_t now) {
  // The count must be 1 to MaxImportStudents; otherwise the import fails before anything is read.
  if (inputs.empty() || inputs.size() > MaxImportStudents) {
    return Fail(InvalidStudentError(0, fmt::format("Jumlah siswa harus 1–{}.", MaxImportStudents)));
  }
  auto rooms = RoomIDs(db);
  if (!rooms) return Fail(rooms.error());
  auto existing = ExistingParticipants(db);
  if (!existing) return Fail(existing.error());
  auto conflicts = ImportConflicts(db, simulation);
  if (!conflicts) return Fail(conflicts.error());

  // Copied because CleanStudent rewrites each row in place.
  std::vector<StudentInput> rows(inputs.begin(), inputs.end());
  std::map<std::string, size_t, std::less<>> seen;
  std::vector<size_t> fresh;  // indexes of new students
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::string msg = CleanStudent(*rooms, rows[i]); !msg.empty()) {
      return Fail(InvalidStudentError(i, std::move(msg)));
    }
    const std::string& no = rows[i].participantNo;
    // `seen` maps each number to the first row that used it. Rows 0 and 3 with the same number
    // fail at index 3 with "sama dengan siswa ke-1".
    if (auto it = seen.find(no); it != seen.end()) {
      return Fail(InvalidStudentError(i, fmt::format("Nomor peserta sama dengan siswa ke-{}.", it->second + 1)));
    }
    seen.emplace(no, i);
    if (auto it = conflicts->find(no); it != conflicts->end()) return Fail(InvalidStudentError(i, it->second));
    // Existing students keep their stored password: only new students get a generated password and
    // a hash. A password given for an existing row is validated but not used.
    if (!existing->contains(no)) {
      if (rows[i].password.empty()) rows[i].password = NewStudentPassword();
      fresh.push_back(i);
    }
  }
  std::vector<std::string> passwords;
  passwords.reserve(fresh.size());
  // passwords[k] belongs to rows[fresh[k]]. hashAll returns hashes in input order, so (*hashes)[k]
  // lines up with it.
  for (size_t i : fresh) passwords.push_back(rows[i].password);
  auto hashes = hashStudentPasswords(passwords);
  if (!hashes) return Fail(hashes.error());

  return db.Write([&](db::Conn& tx) -> Result<ImportResult> {
    ImportResult result;
    // `fresh` is ascending because it was filled in row order, so a single cursor can walk it
    // alongside i.
    size_t next = 0;  // position in `fresh` and `hashes`
    for (size_t i = 0; i < rows.size(); ++i) {
      const StudentInput& in = rows[i];
      auto room = roomIdIn(tx, in.room, i);
      if (!room) return Fail(room.error());
      if (next < fresh.size() && fresh[next] == i) {
        // A number that appeared since the pre-read fails on the unique index: the whole import
        // rolls back rather than overwrite somebody.
        auto ins = tx.Run(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash,
                                                   initial_password, active, is_simulation, created_at)
                             VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?))",
                          in.participantNo, in.name, in.className, *room, (*hashes)[next], in.password, simulation,
                          now);
        if (!ins) return Fail(ins.error());
        ++next;
        ++result.created;
        continue;
      }
      // For an existing student, a row without a room leaves the stored room unchanged rather than
      // clearing it. is_simulation is never touched here.
      auto upd = room->has_value()
                     ? tx.Run("UPDATE students SET name = ?, class_name = ?, room_id = ? WHERE participant_no = ?",
                              in.name, in.className, *room, in.participantNo)
                     : tx.Run("UPDATE students SET name = ?, class_name = ? WHERE participant_no = ?", in.name,
                              in.className, in.participantNo);
      if (!upd) return Fail(upd.error());
      // A student counted as existing in the pre-read but gone now fails the whole import, which
      // rolls back every earlier row.
      if (tx.Changes() == 0) return Fail(Errorf("siswa {} hilang saat import", text::Quote(in.participantNo)));
      ++result.updated;
    }
    // One audit row summarises the whole import with its counts.
    audit::Details d{{"baru", result.created}, {"diperbarui", result.updated}, {"simulasi", simulation}};
    if (auto a = audit::Log(tx, actor, "siswa.import", "siswa", d, now); !a) return Fail(a.error());
    return result;
  });
}

// Maps each room name to its id; CleanStudent uses it to check the room names in the input.
Result<RoomMap> RoomIDs(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<RoomMap> {
    auto st = c.Prepare("SELECT name, id FROM rooms");
    if (!st) return Fail(st.error());
    RoomMap m;
    auto s = st->Each([&](const db::Stmt& row) { m.emplace(row.Text(0), row.Int(1)); });
    if (!s) return Fail(s.error());
    return m;
  });
}

Result<std::set<std::string, std::less<>>> ExistingParticipants(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::set<std::string, std::less<>>> {
    auto st = c.Prepare("SELECT participant_no FROM students");
    if (!st) return Fail(st.error());
    std::set<std::string, std::less<>> out;
    auto s = st->Each([&](const db::Stmt& row) { out.insert(row.Text(0)); });
    if (!s) return Fail(s.error());
    return out;
  });
}

Result<std::map<std::string, std::string, std::less<>>> StudentClasses(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::map<std::string, std::string, std::less<>>> {
    auto st = c.Prepare("SELECT participant_no, class_name FROM students");
    if (!st) return Fail(st.error());
    std::map<std::string, std::string, std::less<>> out;
    auto s = st->Each([&](const db::Stmt& row) { out.emplace(row.Text(0), row.Text(1)); });
    if (!s) return Fail(s.error());
    return out;
  });
}

// Maps every participant number of the other kind (is_simulation equal to !simulation) to the
// message for that direction. ImportStudents refuses any row whose number is in this map.
Result<std::map<std::string, std::string, std::less<>>> ImportConflicts(db::DB& db, bool simulation) {
  return db.Read([&](db::Conn& c) -> Result<std::map<std::string, std::string, std::less<>>> {
    // Importing simulation accounts collides with real ones, and the other way round.
    auto st = c.Prepare("SELECT participant_no FROM students WHERE is_simulation = ?", !simulation);
    if (!st) return Fail(st.error());
    const std::string_view msg = simulation ? msgRealNumber : msgSimulationNumber;
    std::map<std::string, std::string, std::less<>> out;
    auto s = st->Each([&](const db::Stmt& row) { out.emplace(row.Text(0), std::string(msg)); });
    if (!s) return Fail(s.error());
    return out;
  });
}

// One row per class. `students` counts only active accounts, and the other columns count active
// accounts without an initial password, active simulation accounts and inactive accounts.
Result<std::vector<ClassSummary>> ListClasses(db::DB& db, bool includeEmpty) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<ClassSummary>> {
    auto st = c.Prepare(R"(SELECT class_name,
                                  SUM(active = 1),
                                  SUM(active = 1 AND initial_password = ''),
                                  SUM(active = 1 AND is_simulation = 1),
                                  SUM(active = 0)
                           FROM students GROUP BY class_name ORDER BY class_name)");
    if (!st) return Fail(st.error());
    std::vector<ClassSummary> out;
    auto s = st->Each([&](const db::Stmt& row) {
      ClassSummary cs{row.Text(0), row.Int(1), row.Int(2), row.Int(3), row.Int(4)};
      // A class whose students are all inactive has students == 0 and is kept only when
      // includeEmpty is set.
      if (cs.students > 0 || includeEmpty) out.push_back(std::move(cs));
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// Only active students of exactly this class, ordered by participant number; the password comes
// from initial_password.
Result<std::vector<Card>> ListCards(db::DB& db, std::string_view className) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<Card>> {
    auto st = c.Prepare(R"(SELECT s.participant_no, s.name, s.class_name, IFNULL(r.name, ''), s.initial_password,
                                  s.is_simulation
                           FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                           WHERE s.active = 1 AND s.class_name = ?
                           ORDER BY s.participant_no)",
                        className);
    if (!st) return Fail(st.error());
    std::vector<Card> out;
    auto s = st->Each([&](const db::Stmt& row) {
      out.push_back(Card{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Bool(5)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// Filters in memory: a student is kept only when its class is in `classes` and its Status() string
// is in `statuses`. So an empty list on either side returns nothing.
Result<std::vector<ExportStudent>> ListStudentsExport(db::DB& db, std::span<const std::string> classes,
                                                      std::span<const std::string> statuses) {
  const std::set<std::string, std::less<>> wantClasses(classes.begin(), classes.end());
  const std::set<std::string, std::less<>> wantStatuses(statuses.begin(), statuses.end());
  return db.Read([&](db::Conn& c) -> Result<std::vector<ExportStudent>> {
    auto st = c.Prepare(R"(SELECT s.participant_no, s.name, s.class_name, IFNULL(r.name, ''), s.initial_password,
                                  s.is_simulation, s.active
                           FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                           ORDER BY s.class_name, s.participant_no)");
    if (!st) return Fail(st.error());
    std::vector<ExportStudent> out;
    auto s = st->Each([&](const db::Stmt& row) {
      ExportStudent e{Card{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Bool(5)},
                      row.Bool(6)};
      if (wantClasses.contains(e.card.className) && wantStatuses.contains(e.Status())) out.push_back(std::move(e));
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// One query per number. Unknown numbers and students without an in-progress attempt add nothing;
// names come back in input order.
Result<std::vector<std::string>> WorkingStudents(db::DB& db, std::span<const std::string> participantNos) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& no : participantNos) {
      auto name = c.QueryText(R"(SELECT s.name FROM students s
                                 WHERE s.participant_no = ?
                                   AND EXISTS (SELECT 1 FROM attempts a
                                               WHERE a.student_id = s.id AND a.status = 'in_progress'))",
                              no);
      if (!name) return Fail(name.error());
      if (*name) out.push_back(std::move(**name));
    }
    return out;
  });
}

// ?1 is bound once and used twice: an empty className lists every student, otherwise only that
// class. The has-password flag is initial_password being non-empty.
Result<std::vector<AdminStudent>> ListStudentsAdmin(db::DB& db, std::string_view className) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<AdminStudent>> {
    auto st = c.Prepare(R"(SELECT s.participant_no, s.name, s.class_name, IFNULL(r.name, ''), s.active,
                                  s.initial_password <> '', s.is_simulation
                           FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                           WHERE ?1 = '' OR s.class_name = ?1
                           ORDER BY s.class_name, s.participant_no)",
                        className);
    if (!st) return Fail(st.error());
    std::vector<AdminStudent> out;
    auto s = st->Each([&](const db::Stmt& row) {
      out.push_back(AdminStudent{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Bool(4), row.Bool(5),
                                 row.Bool(6)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// nullopt when the body is not a JSON object or any of the five Str reads fails.
std::optional<StudentInput> ParseStudentInput(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  StudentInput in;
  if (!f.Str("participant_no", in.participantNo) || !f.Str("name", in.name) || !f.Str("class_name", in.className) ||
      !f.Str("room", in.room) || !f.Str("password", in.password)) {
    return std::nullopt;
  }
  return in;
}

// nullopt when the body is not a JSON object or either read fails.
std::optional<MoveRequest> ParseMoveRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  MoveRequest m;
  if (!f.StrList("participant_nos", m.participantNos) || !f.Str("class_name", m.className)) return std::nullopt;
  return m;
}

void WriteClasses(JsonWriter& w, std::span<const ClassSummary> classes) {
  w.beginObject().key("classes").beginArray();
  for (const auto& c : classes) {
    w.beginObject();
    w.field("class_name", c.className);
    w.field("students", c.students);
    w.field("without_password", c.withoutPassword);
    w.field("simulation", c.simulation);
    w.field("inactive", c.inactive);
    w.endObject();
  }
  w.endArray().endObject();
}

void WriteAdminStudents(JsonWriter& w, std::span<const AdminStudent> students) {
  w.beginObject().key("students").beginArray();
  for (const auto& s : students) {
    w.beginObject();
    w.field("participant_no", s.participantNo);
    w.field("name", s.name);
    w.field("class_name", s.className);
    w.field("room", s.room);
    w.field("active", s.active);
    w.field("has_password", s.hasPassword);
    w.field("simulation", s.simulation);
    w.endObject();
  }
  w.endArray().endObject();
}

// server_url goes into the same top-level object, after the cards array.
void WriteCards(JsonWriter& w, std::span<const Card> cards, std::string_view serverUrl) {
  w.beginObject().key("cards").beginArray();
  for (const auto& c : cards) {
    w.beginObject();
    w.field("participant_no", c.participantNo);
    w.field("name", c.name);
    w.field("class_name", c.className);
    w.field("room", c.room);
    w.field("password", c.password);
    w.field("simulation", c.simulation);
    w.endObject();
  }
  w.endArray();
  w.field("server_url", serverUrl);
  w.endObject();
}

}  // namespace tavi::auth
