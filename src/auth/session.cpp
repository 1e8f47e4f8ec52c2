// Logins, token lookups and logouts against student_sessions and staff_sessions.
#include "auth/session.h"

#include "auth/password.h"
#include "base/text.h"

namespace tavi::auth {

namespace {

// A student row as login needs it.
struct StudentAccount {
  Student student;  // with the student's current session version
  // The stored hash exactly as read; CheckPassword refuses anything that is not a bcrypt hash, so
  // an empty or foreign value never matches.
  std::string passwordHash;
};

// The staff row as staff login needs it. Staff sessions carry no version, so this holds only the
// account and its hash.
struct StaffAccount {
  Staff staff;
  std::string passwordHash;
};

}  // namespace

std::string LoginName(std::string_view typed) { return std::string(text::TrimSpace(typed)); }

Result<StudentLogin> LoginStudent(db::DB& db, std::string_view participantNo,
                                  std::string_view password, int64_t now,
                                  const std::function<void()>& passwordChecked) {
  // Both inputs are trimmed before any lookup, and the same trimmed password goes to CheckPassword
  // or, for an unknown account, to EqualiseTiming.
  const std::string number = LoginName(participantNo);
  const std::string pass(text::TrimSpace(password));

  // For no such active student the read returns an empty optional, not an error. That lets the
  // caller spend the hashing time before failing; any other query error passes through.
  auto account = db.Read([&](db::Conn& c) -> Result<std::optional<StudentAccount>> {
    auto row = c.QueryRow(R"sql(
      SELECT id, participant_no, name, class_name, password_hash, session_version
      FROM students WHERE participant_no = ? AND active = 1
    )sql",
                          number);
    if (!row) {
      if (Is(row.error(), db::ErrNoRows)) return std::optional<StudentAccount>{};
      return Fail(row.error());
    }
    StudentAccount a;
    a.student.id = row->Int(0);
    a.student.participantNo = row->Text(1);
    a.student.name = row->Text(2);
    a.student.className = row->Text(3);
    a.passwordHash = row->Text(4);
    a.student.sessionVersion = row->Int(5);
    return a;
  });
  if (!account) return Fail(account.error());
  if (!*account) {
    // EqualiseTiming spends one bcrypt at StudentCost, the cost student hashes are made with, so
    // an unknown participant number answers as slowly as a wrong password.
    EqualiseTiming(pass, StudentCost);
    return Fail(ErrWrongCredentials);
  }
  if (!CheckPassword((*account)->passwordHash, pass)) return Fail(ErrWrongCredentials);
  // This runs only after a correct password, and before the write transaction; an error above
  // never calls it.
  if (passwordChecked) passwordChecked();

  Student student = (*account)->student;
  // Only the hash of the token goes into the row. The plain token leaves this function once,
  // inside the result.
  std::string token = newToken();
  const std::string hash = hashToken(token);

  // Grouped: when a whole school logs in at once, one disk flush commits many sessions. The
  // password was checked above, outside the transaction, so the body stays short.
  auto written = db.WriteGrouped([&](db::Conn& c) -> Result<Student> {
    // The version and the active flag are read again under the write lock: a proctor reset or a
    // deactivation between the password check and here must not yield a session that is moved
    // or dead from its first request.
    auto row = c.QueryRow("SELECT session_version, active FROM students WHERE id = ?", student.id);
    if (!row) {
      // The student was removed or deactivated after the first read. This is answered as wrong
      // credentials, the same as at the start.
      if (Is(row.error(), db::ErrNoRows)) return Fail(ErrWrongCredentials);
      return Fail(row.error());
    }
    if (row->Int(1) != 1) return Fail(ErrWrongCredentials);
    Student s = student;
    // The session is opened under the version read now, under the write lock, not the one read
    // before the password check.
    s.sessionVersion = row->Int(0);

    // A session counts as live when it is not revoked, not yet expired and of the current version.
    // A proctor reset raises the version, so the old device's session stops counting. Example: a
    // student at version 3 with a version-2 session still open gives a count of 0, and the login
    // goes on.
    auto live = c.QueryInt(R"sql(
      SELECT COUNT(*) FROM student_sessions
      WHERE student_id = ? AND revoked_at IS NULL AND expires_at > ? AND session_version = ?
    )sql",
                           s.id, now, s.sessionVersion);
    if (!live) return Fail(live.error());
    if (live->value_or(0) > 0) return Fail(ErrActiveSession);

    // Expiry is now plus StudentSessionMillis, so `now` shares that millisecond unit. The stored
    // session_version is what StudentFromToken later compares against the student's current one.
    auto ins = c.Run(R"sql(
      INSERT INTO student_sessions (token_hash, student_id, created_at, expires_at, session_version)
      VALUES (?, ?, ?, ?, ?)
    )sql",
                     hash, s.id, now, now + StudentSessionMillis, s.sessionVersion);
    if (!ins) return Fail(ins.error());
    return s;
  });
  if (!written) return Fail(written.error());
  return StudentLogin{std::move(token), std::move(*written)};
}

Result<Student> StudentFromToken(db::DB& db, std::string_view token, int64_t now) {
  // An empty token is turned away without a query.
  if (token.empty()) return Fail(ErrInvalidToken);
  const std::string hash = hashToken(token);
  struct Found {
    Student student;
    int64_t currentVersion = 0;
  };
  // One read fetches the session's version beside the student's current one; the two are compared
  // after the read.
  auto found = db.Read([&](db::Conn& c) -> Result<Found> {
    auto row = c.QueryRow(R"sql(
      SELECT st.id, st.participant_no, st.name, st.class_name, ss.session_version,
             st.session_version
      FROM student_sessions ss JOIN students st ON st.id = ss.student_id
      WHERE ss.token_hash = ? AND ss.revoked_at IS NULL AND ss.expires_at > ? AND st.active = 1
    )sql",
                          hash, now);
    if (!row) {
      if (Is(row.error(), db::ErrNoRows)) return Fail(ErrInvalidToken);
      return Fail(row.error());
    }
    Found f;
    f.student.id = row->Int(0);
    f.student.participantNo = row->Text(1);
    f.student.name = row->Text(2);
    f.student.className = row->Text(3);
    f.student.sessionVersion = row->Int(4);
    f.currentVersion = row->Int(5);
    return f;
  });
  if (!found) return Fail(found.error());
  // The versions differ, so the token is still valid but the student has been moved. The Student,
  // with the session's older version, rides on the error so that MovedStudent can recover it.
  if (found->student.sessionVersion != found->currentVersion) {
    return Fail(Error(ErrSessionMoved).withPayload(found->student));
  }
  return std::move(found->student);
}

const Student* MovedStudent(const Error& err) {
  if (!Is(err, ErrSessionMoved)) return nullptr;
  return err.payload<Student>();
}

Status RevokeStudentToken(db::DB& db, std::string_view token, int64_t now) {
  if (token.empty()) return {};  // no session has the empty token
  const std::string hash = hashToken(token);
  // Only a session not yet revoked is touched, so a second logout keeps the first revoked_at. Zero
  // changed rows is not an error.
  return db.Write([&](db::Conn& c) -> Status {
    return c.Run(
        "UPDATE student_sessions SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
        now, hash);
  });
}

Result<StaffLogin> LoginStaff(db::DB& db, std::string_view username, std::string_view password,
                              int64_t now) {
  const std::string name = LoginName(username);

  auto account = db.Read([&](db::Conn& c) -> Result<std::optional<StaffAccount>> {
    auto row = c.QueryRow(R"sql(
      SELECT id, username, name, roles, password_hash FROM staff WHERE username = ? AND active = 1
    )sql",
                          name);
    if (!row) {
      if (Is(row.error(), db::ErrNoRows)) return std::optional<StaffAccount>{};
      return Fail(row.error());
    }
    StaffAccount a;
    a.staff.id = row->Int(0);
    a.staff.username = row->Text(1);
    a.staff.name = row->Text(2);
    a.staff.roles = SplitRoles(row->Text(3));
    a.passwordHash = row->Text(4);
    return a;
  });
  if (!account) return Fail(account.error());
  if (!*account) {
    // Timing is spent at StaffCost, the cost real staff hashes are made with. The password is not
    // trimmed here, matching how it is checked below.
    EqualiseTiming(password, StaffCost);
    return Fail(ErrWrongCredentials);
  }
  if (!CheckPassword((*account)->passwordHash, password)) return Fail(ErrWrongCredentials);

  std::string token = newToken();
  const std::string hash = hashToken(token);
  const int64_t staffId = (*account)->staff.id;
  // Grouped like the student logins: proctors log in during the same morning rush.
  auto written = db.WriteGrouped([&](db::Conn& c) -> Status {
    return c.Run(R"sql(
      INSERT INTO staff_sessions (token_hash, staff_id, created_at, expires_at) VALUES (?, ?, ?, ?)
    )sql",
                 hash, staffId, now, now + StaffSessionMillis);
  });
  if (!written) return Fail(written.error());
  // The staff member returned is the one read before the write, with roles as SplitRoles parsed
  // them.
  return StaffLogin{std::move(token), std::move((*account)->staff)};
}

Result<Staff> StaffFromToken(db::DB& db, std::string_view token, int64_t now) {
  if (token.empty()) return Fail(ErrInvalidToken);
  const std::string hash = hashToken(token);
  // The same filters as for students, without versions. An inactive account makes its sessions
  // invalid here without revoking them.
  return db.Read([&](db::Conn& c) -> Result<Staff> {
    auto row = c.QueryRow(R"sql(
      SELECT s.id, s.username, s.name, s.roles
      FROM staff_sessions ss JOIN staff s ON s.id = ss.staff_id
      WHERE ss.token_hash = ? AND ss.revoked_at IS NULL AND ss.expires_at > ? AND s.active = 1
    )sql",
                          hash, now);
    if (!row) {
      if (Is(row.error(), db::ErrNoRows)) return Fail(ErrInvalidToken);
      return Fail(row.error());
    }
    Staff s;
    s.id = row->Int(0);
    s.username = row->Text(1);
    s.name = row->Text(2);
    s.roles = SplitRoles(row->Text(3));
    return s;
  });
}

Status RevokeStaffToken(db::DB& db, std::string_view token, int64_t now) {
  if (token.empty()) return {};
  const std::string hash = hashToken(token);
  return db.Write([&](db::Conn& c) -> Status {
    return c.Run(
        "UPDATE staff_sessions SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
        now, hash);
  });
}

}  // namespace tavi::auth
