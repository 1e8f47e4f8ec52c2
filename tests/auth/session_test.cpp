/*
 * Runs student and staff login, token lookup and logout against a real database file in the
 * fixture's temporary directory, with times in milliseconds from a fixed origin T0 so that expiry
 * edges can be hit exactly. The SessionTest fixture opens the database in SetUp and offers helpers
 * that insert accounts with cached bcrypt hashes, run raw SQL, and log a student in. Tests check
 * the token format and that only its SHA-256 is stored, the uniform wrong-credentials error, the
 * one-live-session rule for students with its version reset, concurrent and grouped logins, expiry
 * edges, repeated logout, and staff sessions.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <thread>

#include "auth/password.h"
#include "base/hash.h"
#include "support/temp_dir.h"
#include "support/clock.h"

namespace tavi::auth {
namespace {

using testing::Hour;
using testing::T0;

// Cost 4 keeps the fixtures fast under the sanitizers; login accepts any bcrypt cost.
const std::string& hashOf(const std::string& password) {
  // The map is static, so each distinct password is hashed once for the whole test binary, not
  // once per test. Map nodes do not move, so the returned reference stays valid as more passwords
  // are added.
  static std::map<std::string, std::string> cache;
  auto it = cache.find(password);
  if (it == cache.end()) {
    auto h = HashPassword(password, 4);
    EXPECT_TRUE(h.has_value());
    // If hashing fails, the EXPECT records the failure and an empty string is stored, so callers
    // still get a reference.
    it = cache.emplace(password, h.value_or("")).first;
  }
  return it->second;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    // ASSERT in SetUp stops the test before a body can use the null db_.
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
  }

  void exec(std::string_view sql) {
    auto s = db_->Write([&](db::Conn& c) { return c.Exec(sql); });
    // A failing ASSERT here returns only from this helper, not from the calling test, which
    // carries on.
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  void addStudent(std::string no, std::string password, bool active = true) {
    auto s = db_->Write([&](db::Conn& c) {
      // The name is "Siswa " plus the number and the class is fixed; later tests read both back
      // through login.
      return c.Run(R"(INSERT INTO students (participant_no, name, class_name, password_hash, active,
                       created_at) VALUES (?, ?, 'IX-1', ?, ?, 0))",
                   no, "Siswa " + no, hashOf(password), active);
    });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  void addStaff(std::string username, std::string roles, std::string password, bool active = true) {
    auto s = db_->Write([&](db::Conn& c) {
      // The roles text is stored raw, so parsing happens when a staff member is read, as the
      // lookup tests show.
      return c.Run(R"(INSERT INTO staff (username, name, roles, password_hash, active, created_at)
                       VALUES (?, ?, ?, ?, ?, 0))",
                   username, "Bu " + username, roles, hashOf(password), active);
    });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  std::string loginStudent(std::string no, std::string password, int64_t now = T0) {
    auto r = LoginStudent(*db_, no, password, now);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // On failure the error is recorded and an empty token is returned, which any later lookup
    // treats as invalid.
    return r ? r->token : std::string();
  }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(SessionTest, StudentLoginTrimsAndStoresOnlyTheTokenHash) {
  addStudent("P-001", "abc234");
  // The number and the password both lose their surrounding whitespace: the stored hash is of
  // "abc234", yet "abc234 " logs in. Staff passwords are not trimmed.
  auto r = LoginStudent(*db_, "  P-001\t", "abc234 ", T0);  // typed with stray spaces
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->student.participantNo, "P-001");
  EXPECT_EQ(r->student.name, "Siswa P-001");
  EXPECT_EQ(r->student.className, "IX-1");
  // New students start at session version 1.
  EXPECT_EQ(r->student.sessionVersion, 1);
  // 43 characters of the URL-safe base64 alphabet without padding encode 32 random bytes: 32 × 8 =
  // 256 bits, and 256 / 6 rounds up to 43.
  ASSERT_EQ(r->token.size(), 43u);
  EXPECT_EQ(r->token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  auto row = db_->Read([&](db::Conn& c) -> Result<std::tuple<std::string, int64_t, int64_t>> {
    auto st = c.QueryRow("SELECT token_hash, created_at, expires_at FROM student_sessions");
    if (!st) return Fail(st.error());
    return std::tuple{st->Text(0), st->Int(1), st->Int(2)};
  });
  ASSERT_TRUE(row.has_value()) << row.error().text();
  // Only the hex SHA-256 of the token is stored, so a copy of the table cannot be used as a token,
  // as the lookup test confirms.
  EXPECT_EQ(std::get<0>(*row), Sha256Hex(r->token));
  EXPECT_EQ(std::get<1>(*row), T0);
  // A student session lasts 24 hours from login.
  EXPECT_EQ(std::get<2>(*row), T0 + 24 * Hour);
}

TEST_F(SessionTest, StudentLoginFailuresAreAllWrongCredentials) {
  addStudent("P001", "abc234");
  addStudent("P002", "xyz789", /*active=*/false);
  struct Case {
    const char* name;
    std::string no, password;
  } cases[] = {
      {"wrong password", "P001", "abc235"},
      {"unknown number", "P999", "abc234"},
      {"inactive account", "P002", "xyz789"},
      {"number differs in case", "p001", "abc234"},
      // crypt would stop reading at the NUL and see the right password
      {"password with NUL", "P001", std::string("abc234\0zz", 9)},
  };
  // Every cause yields the same sentinel and the same text, so a caller cannot tell an unknown
  // number from a wrong password or an inactive account. Numbers are compared with case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoginStudent(*db_, c.no, c.password, T0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrWrongCredentials));
    EXPECT_EQ(r.error().text(), "nomor peserta atau password salah");
  }
}

TEST_F(SessionTest, SecondStudentLoginWaitsForLogoutExpiryOrReset) {
  addStudent("P001", "abc234");
  std::string first = loginStudent("P001", "abc234");

  // A live session blocks a correct login with ErrActiveSession, which differs from the
  // wrong-credentials error.
  auto again = LoginStudent(*db_, "P001", "abc234", T0 + 1000);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrActiveSession));
  EXPECT_EQ(again.error().text(), "siswa masih punya sesi aktif");

  // After logout the next login goes through.
  ASSERT_TRUE(RevokeStudentToken(*db_, first, T0 + 2000).has_value());
  std::string second = loginStudent("P001", "abc234", T0 + 3000);

  // An expired session blocks nothing: at exactly its expiry it is over.
  std::string third = loginStudent("P001", "abc234", T0 + 3000 + 24 * Hour);

  // A proctor reset raises the version: the live session of the old device no longer blocks.
  exec("UPDATE students SET session_version = session_version + 1");
  // The third session is still live here, but its version is now behind the student's, so it no
  // longer blocks, and the new session records version 2.
  auto fourth = LoginStudent(*db_, "P001", "abc234", T0 + 3001 + 24 * Hour);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text();
  EXPECT_EQ(fourth->student.sessionVersion, 2);
  // The third token now reports ErrSessionMoved, not ErrInvalidToken, so a client can tell the
  // student was taken over elsewhere.
  auto moved = StudentFromToken(*db_, third, T0 + 3002 + 24 * Hour);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(Is(moved.error(), ErrSessionMoved));
}

TEST_F(SessionTest, SimultaneousLoginsOfOneStudentLetOnlyOneIn) {
  addStudent("P001", "abc234");
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0, busy = 0;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // All six threads share one database object and the same instant, so the session check and
      // insert are hit concurrently.
      auto r = LoginStudent(*db_, "P001", "abc234", T0);
      if (r) ++ok;
      else if (Is(r.error(), ErrActiveSession)) ++busy;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one gets in and all five others see ErrActiveSession, with no other error, so the
  // check and the insert do not interleave between logins.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 5);
}

// Logins past their password check that arrive together share one transaction, each in its own
// savepoint: a student deactivated after the password check, and a second device of a student
// who has just logged in within the same group, fail alone; the others are saved and usable.
TEST_F(SessionTest, LoginsInOneGroupFailAlone) {
  addStudent("P001", "abc234");
  addStudent("P002", "def567");
  addStudent("P003", "ghi890");
  addStaff("budi", "proktor", "rahasia-guru");

  // entered signals that the leader holds the group, and release keeps it there until every login
  // is queued behind it.
  std::latch entered(1), release(1);
  std::thread leader([&] {
    // Holds the group lead, so the logins wait and go together into the next group; before it
    // ends it deactivates P002, whose password was already checked.
    (void)db_->WriteGrouped([&](db::Conn& c) -> Status {
      entered.count_down();
      release.wait();
      return c.Run("UPDATE students SET active = 0 WHERE participant_no = 'P002'");
    });
  });
  // Starting the callers only after this wait ensures they queue behind the leader instead of
  // leading a group themselves.
  entered.wait();

  struct Call {
    const char* who;
    const char* password;
    bool staff;
    const Sentinel* want;  // nullptr: logged in
  };
  // Order matters: the second P001 runs after the first in the same group and sees its fresh
  // session. P002 passed its password check before the leader deactivated it, so it fails only
  // inside its own savepoint.
  const Call calls[] = {
      {"P001", "abc234", false, nullptr},
      {"P002", "def567", false, &ErrWrongCredentials},
      {"P001", "abc234", false, &ErrActiveSession},
      {"budi", "rahasia-guru", true, nullptr},
      {"P003", "ghi890", false, nullptr},
  };
  // Each thread writes only its own slot, so the vector needs no lock; the placeholders are
  // overwritten before they are read.
  std::vector<Result<std::string>> tokens(std::size(calls), Result<std::string>(""));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < std::size(calls); ++i) {
    // After each start the loop waits until that call is queued, so the group runs the calls in
    // array order.
    callers.emplace_back([&, i] {
      const Call& c = calls[i];
      if (c.staff) {
        auto r = LoginStaff(*db_, c.who, c.password, T0);
        tokens[i] = r ? Result<std::string>(r->token) : Fail(r.error());
      } else {
        auto r = LoginStudent(*db_, c.who, c.password, T0);
        tokens[i] = r ? Result<std::string>(r->token) : Fail(r.error());
      }
    });
    while (db_->QueuedGroupCalls() != static_cast<int>(i) + 1) std::this_thread::yield();
  }
  // Releasing the leader ends its write; the queued logins then run together as the next group.
  release.count_down();
  leader.join();
  for (auto& t : callers) t.join();

  for (size_t i = 0; i < std::size(calls); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE(c.who);
    if (c.want != nullptr) {
      ASSERT_FALSE(tokens[i].has_value());
      EXPECT_TRUE(Is(tokens[i].error(), *c.want)) << tokens[i].error().text();
      continue;
    }
    ASSERT_TRUE(tokens[i].has_value()) << tokens[i].error().text();
    if (c.staff) {
      // A token from the shared group is usable right away, so its savepoint was saved despite the
      // failures beside it.
      EXPECT_TRUE(StaffFromToken(*db_, *tokens[i], T0 + 1).has_value());
    } else {
      auto me = StudentFromToken(*db_, *tokens[i], T0 + 1);
      ASSERT_TRUE(me.has_value()) << me.error().text();
      EXPECT_EQ(me->participantNo, c.who);
    }
  }
  auto sessions = db_->Read([](db::Conn& c) {
    // Both counts are packed into one number, students in the tens and staff in the units: 2 × 10
    // + 1 = 21. This only reads correctly while fewer than 10 staff sessions exist.
    return c.QueryInt("SELECT (SELECT COUNT(*) FROM student_sessions) * 10 + (SELECT COUNT(*) FROM staff_sessions)");
  });
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->value_or(-1), 21);  // P001 and P003; budi
}

TEST_F(SessionTest, StudentTokenLookup) {
  addStudent("P001", "abc234");
  addStudent("P002", "def567");
  addStudent("P003", "ghj892");
  std::string valid = loginStudent("P001", "abc234");
  std::string revoked = loginStudent("P002", "def567");
  // The revocation at T0 + 5 comes before every lookup time used below.
  ASSERT_TRUE(RevokeStudentToken(*db_, revoked, T0 + 5).has_value());
  std::string deactivated = loginStudent("P003", "ghj892");
  // The account is deactivated after login, so lookup must check the account, not only the
  // session.
  exec("UPDATE students SET active = 0 WHERE participant_no = 'P003'");

  struct Case {
    const char* name;
    std::string token;
    int64_t now;
    bool ok;
  } cases[] = {
      {"valid", valid, T0 + 10, true},
      {"one millisecond before expiry", valid, T0 + 24 * Hour - 1, true},
      {"exactly at expiry", valid, T0 + 24 * Hour, false},
      {"after expiry", valid, T0 + 25 * Hour, false},
      {"revoked", revoked, T0 + 10, false},
      {"account deactivated", deactivated, T0 + 10, false},
      {"empty", "", T0 + 10, false},
      {"unknown", "bukan-token-siapa-pun", T0 + 10, false},
      {"the stored hash is not a token", Sha256Hex(valid), T0 + 10, false},
  };
  // Every failure maps to ErrInvalidToken with the same text and no moved student attached. Expiry
  // is exclusive: T0 + 24h − 1 is accepted, T0 + 24h is not. Presenting the stored hash fails
  // because lookup hashes whatever it is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StudentFromToken(*db_, c.token, c.now);
    if (c.ok) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(s->participantNo, "P001");
      EXPECT_EQ(s->sessionVersion, 1);
      EXPECT_GT(s->id, 0);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(Is(s.error(), ErrInvalidToken));
      EXPECT_EQ(s.error().text(), "token tidak berlaku");
      EXPECT_EQ(MovedStudent(s.error()), nullptr);
    }
  }
}

TEST_F(SessionTest, MovedSessionCarriesTheStudentWithTheOldVersion) {
  addStudent("P001", "abc234");
  std::string old = loginStudent("P001", "abc234");
  // The session was made at version 1, and the student now has version 3.
  exec("UPDATE students SET session_version = 3");

  auto s = StudentFromToken(*db_, old, T0 + 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrSessionMoved));
  EXPECT_EQ(s.error().text(), "sesi sudah dipindah ke perangkat lain");
  // The attached student carries the version stored with the session (1), not the current one (3).
  const Student* moved = MovedStudent(s.error());
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->participantNo, "P001");
  EXPECT_EQ(moved->sessionVersion, 1);

  // A moved session that is also revoked or expired is simply invalid.
  EXPECT_TRUE(Is(StudentFromToken(*db_, old, T0 + 24 * Hour).error(), ErrInvalidToken));
  ASSERT_TRUE(RevokeStudentToken(*db_, old, T0 + 20).has_value());
  EXPECT_TRUE(Is(StudentFromToken(*db_, old, T0 + 30).error(), ErrInvalidToken));
}

TEST_F(SessionTest, LogoutTwiceKeepsTheFirstRevocation) {
  addStudent("P001", "abc234");
  addStaff("budi", "guru", "rahasia-guru");
  std::string student = loginStudent("P001", "abc234");
  auto staff = LoginStaff(*db_, "budi", "rahasia-guru", T0);
  ASSERT_TRUE(staff.has_value()) << staff.error().text();

  // Both kinds are revoked at T0 + 100 and again at T0 + 200; the later call must leave the first
  // time in place.
  for (int64_t at : {T0 + 100, T0 + 200}) {
    ASSERT_TRUE(RevokeStudentToken(*db_, student, at).has_value());
    ASSERT_TRUE(RevokeStaffToken(*db_, staff->token, at).has_value());
  }
  // Unknown and empty tokens revoke without error, so logout can be repeated safely.
  EXPECT_TRUE(RevokeStudentToken(*db_, "tidak-dikenal", T0).has_value());
  EXPECT_TRUE(RevokeStaffToken(*db_, "", T0).has_value());

  auto revokedAt = db_->Read([&](db::Conn& c) -> Result<std::pair<int64_t, int64_t>> {
    auto a = c.QueryInt("SELECT revoked_at FROM student_sessions");
    auto b = c.QueryInt("SELECT revoked_at FROM staff_sessions");
    if (!a || !b) return Fail(Error("query failed"));
    return std::pair{a->value_or(0), b->value_or(0)};
  });
  ASSERT_TRUE(revokedAt.has_value());
  EXPECT_EQ(revokedAt->first, T0 + 100);
  EXPECT_EQ(revokedAt->second, T0 + 100);
  EXPECT_TRUE(Is(StaffFromToken(*db_, staff->token, T0 + 300).error(), ErrInvalidToken));
}

TEST_F(SessionTest, StaffLoginAndLookup) {
  addStaff("budi", " guru, admin ,guru,kepala", "rahasia-guru");
  addStaff("cici", "proktor", "rahasia-cici", /*active=*/false);
  addStudent("P001", "abc234");

  // The username is trimmed, and the raw roles text comes back trimmed, without repeats and
  // without "kepala".
  auto r = LoginStaff(*db_, " budi ", "rahasia-guru", T0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->staff.username, "budi");
  EXPECT_EQ(r->staff.name, "Bu budi");
  EXPECT_EQ(r->staff.roles, (std::vector<std::string>{"guru", "admin"}));
  EXPECT_EQ(r->token.size(), 43u);

  // Staff may hold several sessions at once.
  auto second = LoginStaff(*db_, "budi", "rahasia-guru", T0 + 1);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(second->token, r->token);

  struct Fail {
    const char* name;
    std::string username, password;
  } failures[] = {
      {"password is not trimmed", "budi", "rahasia-guru "},
      {"wrong password", "budi", "rahasia-gurU"},
      {"unknown username", "dedi", "rahasia-guru"},
      {"inactive account", "cici", "rahasia-cici"},
      {"password with NUL", "budi", std::string("rahasia-guru\0", 13)},
  };
  // Staff failures share the wrong-credentials sentinel. A trailing space in the password fails,
  // so staff passwords are not trimmed.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto bad = LoginStaff(*db_, f.username, f.password, T0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(Is(bad.error(), ErrWrongCredentials));
  }

  // Staff sessions last 12 hours, with an exclusive end as for students.
  auto me = StaffFromToken(*db_, r->token, T0 + 12 * Hour - 1);
  ASSERT_TRUE(me.has_value()) << me.error().text();
  EXPECT_EQ(me->username, "budi");
  EXPECT_EQ(me->roles, (std::vector<std::string>{"guru", "admin"}));
  EXPECT_TRUE(Is(StaffFromToken(*db_, r->token, T0 + 12 * Hour).error(), ErrInvalidToken));
  EXPECT_TRUE(Is(StaffFromToken(*db_, "", T0).error(), ErrInvalidToken));

  // A student's token is no staff token, and a staff token no student token.
  std::string studentToken = loginStudent("P001", "abc234");
  // Tokens are looked up only in their own kind's sessions, so neither kind is accepted as the
  // other.
  EXPECT_TRUE(Is(StaffFromToken(*db_, studentToken, T0 + 1).error(), ErrInvalidToken));
  EXPECT_TRUE(Is(StudentFromToken(*db_, r->token, T0 + 1).error(), ErrInvalidToken));

  // Deactivation ends existing sessions at once.
  exec("UPDATE staff SET active = 0 WHERE username = 'budi'");
  // Deactivation is checked at each lookup, so the second session dies with no logout.
  EXPECT_TRUE(Is(StaffFromToken(*db_, second->token, T0 + 2).error(), ErrInvalidToken));
}

}  // namespace
}  // namespace tavi::auth
