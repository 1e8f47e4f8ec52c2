/*
 * Exercises staff account management against a real database that each test opens in its own
 * temporary directory. It covers password generation, the parallel hashAll helper, creating,
 * updating, activating and deactivating staff, single and bulk password resets, changing one's own
 * password and preparing the first administrator. StaffTest inserts fixture rows directly with a
 * cheap hash. Each test then calls the operation under test and reads the staff, staff_sessions
 * and audit_log tables back through small query helpers. Sessions are made with LoginStaff at T0
 * and checked with StaffFromToken at T0 + 1, so a token's validity reflects revocation only.
 */
#include "auth/staff_accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "auth/password.h"
#include "support/temp_dir.h"

namespace tavi::auth {
namespace {

// Fixed "now" handed to every operation, so stored created_at and revoked_at values can be
// compared exactly, as in the revoked_at = 5 + T0 check of the activation test.
constexpr int64_t T0 = 1'800'000'000'000;

// Cost 4 keeps fixture accounts fast; the operations under test hash at cost 10 themselves.
const std::string& quickHash() {
  // A function-local static, so the hash is computed once for the whole test program; value_or("")
  // turns a hashing failure into an empty stored hash.
  static const std::string h = HashPassword("rahasia-lama", 4).value_or("");
  return h;
}

// gtest builds a new fixture for each test, so every test gets a fresh database file in a fresh
// directory and no rows leak between tests.
class StaffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
  }

  // Inserts straight into staff and bypasses CreateStaff's cleaning and audit row. The username
  // and the comma-joined roles string are stored exactly as given, the name becomes "Pak " plus
  // the username (hence the "Pak guru1" expected later), created_at is 0, and the password is the
  // one quickHash hashed.
  void addStaff(const std::string& username, const std::string& roles, bool active = true) {
    auto s = db_->Write([&](db::Conn& c) {
      return c.Run(R"(INSERT INTO staff (username, name, roles, password_hash, active, created_at)
                       VALUES (?, ?, ?, ?, ?, 0))",
                   username, "Pak " + username, roles, quickHash(), active);
    });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Binds arg only when it is non-empty, so a query with a placeholder needs a non-empty argument.
  // Returns -1 when the query fails or yields no row, so a missing row never equals a real count
  // or a 0/1 flag.
  int64_t count(std::string_view sql, const std::string& arg = "") {
    auto n = db_->Read([&](db::Conn& c) { return arg.empty() ? c.QueryInt(sql) : c.QueryInt(sql, arg); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  int64_t auditRows(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = ?", action);
  }
  std::string column(std::string_view sql, const std::string& arg) {
    auto v = db_->Read([&](db::Conn& c) { return c.QueryText(sql, arg); });
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "<none>";
  }
  std::string hashOf(const std::string& username) {
    return column("SELECT password_hash FROM staff WHERE username = ?", username);
  }
  // A missing user gives -1 from count and therefore false, the same as an inactive one.
  bool isActive(const std::string& username) {
    return count("SELECT active FROM staff WHERE username = ?", username) == 1;
  }

  // Defaults to the password quickHash used for fixture rows. A refused login is recorded as a
  // test failure and returns an empty token, so tests that expect a refusal call LoginStaff
  // directly instead.
  std::string login(const std::string& username, const std::string& password = "rahasia-lama") {
    auto l = LoginStaff(*db_, username, password, T0);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    return l ? l->token : "";
  }
  // Checked at T0 + 1, just after the logins at T0.
  bool tokenWorks(const std::string& token) { return StaffFromToken(*db_, token, T0 + 1).has_value(); }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

// An empty string also passes, so the tests check length separately.
bool fromAlphabet(std::string_view pw) {
  return pw.find_first_not_of(PasswordAlphabet) == std::string_view::npos;
}

TEST(Passwords, GeneratedFromTheAlphabetOnly) {
  // Only the staff passwords feed seen: 2000 passwords × 8 characters give 16000 draws, which the
  // final check requires to cover the whole alphabet. Since seen is a set, the expected count also
  // assumes PasswordAlphabet has no repeated character.
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string staff = NewStaffPassword();
    const std::string student = NewStudentPassword();
    ASSERT_EQ(staff.size(), 8u);
    ASSERT_EQ(student.size(), 6u);
    ASSERT_TRUE(fromAlphabet(staff)) << staff;
    ASSERT_TRUE(fromAlphabet(student)) << student;
    seen.insert(staff.begin(), staff.end());
  }
  EXPECT_EQ(seen.size(), PasswordAlphabet.size());  // every symbol is reachable, also the last
}

TEST(Passwords, HashAllKeepsOrderAndJoinsFailures) {
  std::vector<std::string> pws;
  for (int i = 0; i < 50; ++i) pws.push_back("pw" + std::to_string(i));
  // Atomic because the callback may run on pool threads; the result must still come back in input
  // order with exactly one call per input.
  std::atomic<int> calls{0};
  auto ok = hashAll(pws, [&](std::string_view p) -> Result<std::string> {
    ++calls;
    return "h:" + std::string(p);
  });
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), pws.size());
  for (size_t i = 0; i < pws.size(); ++i) EXPECT_EQ((*ok)[i], "h:" + pws[i]);
  EXPECT_EQ(calls, 50);

  // With no inputs the always-failing callback cannot produce an error: the result is an empty
  // vector.
  auto none = hashAll({}, [](std::string_view) -> Result<std::string> { return Fail(Errorf("x")); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Failures of items 7 and 3 come back joined in index order, with the first one's identity.
  auto bad = hashAll(pws, [](std::string_view p) -> Result<std::string> {
    if (p == "pw3") return Fail(Error(ErrPasswordHasNul, "gagal 3"));
    // pw7 fails with a plain Errorf and no sentinel, so only pw3's ErrPasswordHasNul can make the
    // Is check below pass.
    if (p == "pw7") return Fail(Errorf("gagal 7"));
    return std::string(p);
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "gagal 3\ngagal 7");
  EXPECT_TRUE(Is(bad.error(), ErrPasswordHasNul));

  // Real bcrypt through the pool, as student accounts use it.
  std::vector<std::string> real = {"abc234", "xyz789", "mnp456"};
  // Cost 4 keeps the three real hashes quick; checking each hash against the input at the same
  // index proves the order is kept with real hashing too.
  auto hashes = hashAll(real, [](std::string_view p) { return HashPassword(p, 4); });
  ASSERT_TRUE(hashes.has_value());
  for (size_t i = 0; i < real.size(); ++i) EXPECT_TRUE(CheckPassword((*hashes)[i], real[i]));
}

TEST_F(StaffTest, CreateCleansInputAndStoresOnlyAHash) {
  // The duplicate "guru", the unknown "kepala" and " proktor" with its leading space are expected
  // to vanish, leaving admin and guru in sorted order.
  const std::vector<std::string> roles = {"guru", "admin", "guru", "kepala", " proktor"};
  // The username is trimmed and lower-cased to guru.ipa. In the name, runs of spaces, including
  // the no-break space U+00A0, collapse to single spaces and the edges are trimmed.
  auto pw = CreateStaff(*db_, "admin", T0, "  Guru.IPA \t", "  Bu   Sari\u00a0 Dewi ", roles);
  ASSERT_TRUE(pw.has_value()) << pw.error().text();
  EXPECT_EQ(pw->size(), 8u);
  EXPECT_TRUE(fromAlphabet(*pw));

  auto rows = ListStaff(*db_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const StaffRow& r = rows->front();
  EXPECT_EQ(r.username, "guru.ipa");
  EXPECT_EQ(r.name, "Bu Sari Dewi");
  EXPECT_EQ(r.roles, (std::vector<std::string>{"admin", "guru"}));  // " proktor" is not a role
  EXPECT_TRUE(r.active);
  EXPECT_EQ(column("SELECT roles FROM staff WHERE username = ?", "guru.ipa"), "admin,guru");
  EXPECT_EQ(count("SELECT created_at FROM staff WHERE username = ?", "guru.ipa"), T0);
  EXPECT_TRUE(CheckPassword(hashOf("guru.ipa"), *pw));
  // The audit detail carries the cleaned name and role list but no password; target is the new
  // username and actor the acting admin.
  EXPECT_EQ(column("SELECT detail FROM audit_log WHERE action = ?", "staf.tambah"),
            R"({"nama":"Bu Sari Dewi","peran":["admin","guru"]})");
  EXPECT_EQ(column("SELECT target || ' ' || actor FROM audit_log WHERE action = ?", "staf.tambah"),
            "guru.ipa admin");
  EXPECT_FALSE(login("guru.ipa", *pw).empty());
}

TEST_F(StaffTest, CreateRefusesInvalidInputWithItsMessage) {
  const std::string user = "Username 3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus.";
  const std::string name = "Nama harus diisi (maks. 100 karakter).";
  const std::string role = "Pilih minimal satu peran: admin, guru, atau proktor.";
  std::string longName;
  // Each é is two bytes, so this is 101 characters in 202 bytes. The name limit counts characters:
  // longName.substr(2) drops one é and gives exactly 100, which is accepted.
  for (int i = 0; i < 101; ++i) longName += "é";
  struct Case {
    std::string username, name;
    std::vector<std::string> roles;
    std::string message;  // "" = accepted
  } cases[] = {
      {"ab", "Nama", {"guru"}, user},
      {std::string(31, 'a'), "Nama", {"guru"}, user},
      {"bu sari", "Nama", {"guru"}, user},
      {"bu@sari", "Nama", {"guru"}, user},
      {"bü.sari", "Nama", {"guru"}, user},
      {"abc", "Nama", {"guru"}, ""},
      {std::string(30, 'z'), "Nama", {"guru"}, ""},
      {"A.B_C-9", "Nama", {"guru"}, ""},  // capitals are lower-cased before the check
      {"noname", " \t ", {"guru"}, name},
      {"toolong", longName, {"guru"}, name},
      {"exact100", longName.substr(2), {"guru"}, ""},
      // Control and direction characters, typed or pasted, in either field; the edges are
      // trimmed first, and accents and apostrophes belong to real names.
      {std::string("gu\0ru", 5), "Nama", {"guru"}, user},
      {"guru\r\nadmin", "Nama", {"guru"}, user},
      {"guru\u202e", "Nama", {"guru"}, user},
      {"nul", std::string("Bu\0Sari", 7), {"guru"}, name},
      {"crlf", "Bu Sari\r\nDewi", {"guru"}, name},
      {"tab", "Bu\tSari", {"guru"}, name},
      {"rlo", "\u202eiraS uB", {"guru"}, name},
      {"lrm", "Bu Sari\u200e", {"guru"}, name},
      {"edges", "\t Bu Sari \r\n", {"guru"}, ""},
      {"accent", "Ma'ruf Ad\u00e9 Ni\u00f1o", {"guru"}, ""},
      {"norole", "Nama", {}, role},
      {"badrole", "Nama", {"Admin", "kepala", ""}, role},
  };
  // Only accepted cases add rows. Both the staff count and the audit count must equal them, so a
  // refused case that still wrote a row shows up here.
  int created = 0;
  for (const auto& c : cases) {
    auto pw = CreateStaff(*db_, "admin", T0, c.username, c.name, c.roles);
    if (c.message.empty()) {
      EXPECT_TRUE(pw.has_value()) << c.username << ": " << pw.error().text();
      ++created;
    } else {
      // ASSERT rather than EXPECT, because pw.error() is read on the next lines.
      ASSERT_FALSE(pw.has_value()) << c.username;
      EXPECT_TRUE(Is(pw.error(), ErrInvalidStaff)) << c.username;
      EXPECT_EQ(pw.error().text(), c.message) << c.username;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), created);
  EXPECT_EQ(auditRows("staf.tambah"), created);
}

TEST_F(StaffTest, DuplicateUsernameChangesNothing) {
  ASSERT_TRUE(CreateStaff(*db_, "admin", T0, "guru1", "Satu", std::vector<std::string>{"guru"}).has_value());
  const std::string hash = hashOf("guru1");
  // " GURU1 " cleans to guru1 and collides with the account just made. Its name, roles, hash and
  // single audit row must all survive the refused call.
  auto again = CreateStaff(*db_, "admin", T0 + 1, " GURU1 ", "Dua", std::vector<std::string>{"admin"});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrUsernameTaken));
  EXPECT_EQ(column("SELECT name || '/' || roles FROM staff WHERE username = ?", "guru1"), "Satu/guru");
  EXPECT_EQ(hashOf("guru1"), hash);
  EXPECT_EQ(auditRows("staf.tambah"), 1);
}

TEST_F(StaffTest, UpdateChangesNameAndRolesOnly) {
  addStaff("kepsek", "admin");
  addStaff("guru1", "guru");
  // The first StaffInput field is a username, which UpdateStaff ignores; the target comes from the
  // third argument.
  StaffInput in{"lain", "  Pak   Guru ", {"proktor", "guru"}};
  // The target " GURU1 " is trimmed and lower-cased before the lookup, unlike ResetStaffPassword,
  // which matches only the exact username.
  ASSERT_TRUE(UpdateStaff(*db_, "kepsek", " GURU1 ", T0, in).has_value());
  EXPECT_EQ(column("SELECT name || '/' || roles FROM staff WHERE username = ?", "guru1"), "Pak Guru/guru,proktor");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff WHERE username = 'lain'"), 0);  // the body's username is ignored
  // Each changed field is recorded as [old, new]. The old name "Pak guru1" is the one addStaff
  // wrote.
  EXPECT_EQ(column("SELECT detail FROM audit_log WHERE action = ?", "staf.ubah"),
            R"({"nama":["Pak guru1","Pak Guru"],"peran":["guru","guru,proktor"]})");

  // The same name and roles again: success without an audit row.
  ASSERT_TRUE(UpdateStaff(*db_, "kepsek", "guru1", T0, StaffInput{"", "Pak Guru", {"guru", "proktor", "guru"}}));
  EXPECT_EQ(auditRows("staf.ubah"), 1);

  auto missing = UpdateStaff(*db_, "kepsek", "tidakada", T0, in);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrStaffNotFound));
  auto invalid = UpdateStaff(*db_, "kepsek", "guru1", T0, StaffInput{"", "Nama", {}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(Is(invalid.error(), ErrInvalidStaff));
}

TEST_F(StaffTest, TheLastActiveAdministratorKeepsTheRole) {
  // kepsek is the only active administrator; mantan holds the role but is inactive and so does not
  // count.
  addStaff("kepsek", "admin,guru");
  addStaff("mantan", "admin", /*active=*/false);
  addStaff("guru1", "guru");

  auto demote = UpdateStaff(*db_, "kepsek", "kepsek", T0, StaffInput{"", "Pak kepsek", {"guru"}});
  ASSERT_FALSE(demote.has_value());
  EXPECT_TRUE(Is(demote.error(), ErrLastAdmin));
  // The arguments are actor then target: guru1 tries to switch off kepsek and is refused, because
  // kepsek is the last active admin.
  auto off = SetStaffActive(*db_, "guru1", "kepsek", false, T0);
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(Is(off.error(), ErrLastAdmin));
  EXPECT_TRUE(isActive("kepsek"));

  // An inactive administrator is no guard and may lose the role; a renamed admin keeps it.
  EXPECT_TRUE(UpdateStaff(*db_, "kepsek", "mantan", T0, StaffInput{"", "Pak mantan", {"guru"}}).has_value());
  // Keeping the admin role while changing only the name passes, even for the last active admin.
  EXPECT_TRUE(UpdateStaff(*db_, "kepsek", "kepsek", T0, StaffInput{"", "Bu Kepala", {"admin"}}).has_value());

  // With a second active admin the first may go.
  ASSERT_TRUE(UpdateStaff(*db_, "kepsek", "guru1", T0, StaffInput{"", "Pak guru1", {"admin"}}).has_value());
  // guru1 became an admin above, so switching off kepsek now leaves one active admin and is
  // allowed.
  EXPECT_TRUE(SetStaffActive(*db_, "guru1", "kepsek", false, T0).has_value());
  EXPECT_EQ(auditRows("staf.nonaktifkan"), 1);
  // kepsek is already inactive here, yet as actor it is refused only because guru1 is now the last
  // active admin.
  auto last = SetStaffActive(*db_, "kepsek", "guru1", false, T0);  // not self: kepsek acts
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(Is(last.error(), ErrLastAdmin));
}

TEST_F(StaffTest, TwoAdminsSwitchingEachOtherOffAtOnceLeaveOne) {
  // New account names every round, so each of the 20 rounds gives the two concurrent calls another
  // chance to interleave.
  for (int round = 0; round < 20; ++round) {
    const std::string a = "admin-a" + std::to_string(round), b = "admin-b" + std::to_string(round);
    addStaff(a, "admin");
    addStaff(b, "admin,guru");
    // The earlier rounds' survivors are switched off so that only these two remain.
    auto reset = db_->Write([&](db::Conn& c) {
      return c.Run("UPDATE staff SET active = 0 WHERE username NOT IN (?, ?)", a, b);
    });
    ASSERT_TRUE(reset.has_value());

    // Both threads spin on go so that the two calls start as close together as possible. Each
    // deactivates the other admin, and exactly one call may succeed.
    std::atomic<bool> go{false};
    Status results[2];
    std::thread t1([&] {
      while (!go) std::this_thread::yield();
      results[0] = SetStaffActive(*db_, a, b, false, T0);
    });
    std::thread t2([&] {
      while (!go) std::this_thread::yield();
      results[1] = SetStaffActive(*db_, b, a, false, T0);
    });
    go = true;
    t1.join();
    t2.join();
    const int ok = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(ok, 1) << "round " << round;
    // A Status converts to true on success, so lost is whichever call failed.
    const Status& lost = results[0] ? results[1] : results[0];
    EXPECT_TRUE(Is(lost.error(), ErrLastAdmin));
    // The reset above left only a and b active, so exactly one active staff row proves that one
    // admin survived.
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff WHERE active = 1"), 1);
  }
}

TEST_F(StaffTest, ActivationIsIdempotentAndDeactivationEndsSessions) {
  addStaff("kepsek", "admin");
  addStaff("guru1", "guru");

  // Oneself, before any lookup: also for a name that does not exist.
  for (const char* who : {"kepsek", "hantu"}) {
    auto self = SetStaffActive(*db_, who, who, false, T0);
    ASSERT_FALSE(self.has_value());
    EXPECT_TRUE(Is(self.error(), ErrDeactivateSelf));
  }
  // Turning on an account that is already active succeeds, and the audit_log stays empty.
  EXPECT_TRUE(SetStaffActive(*db_, "kepsek", "kepsek", true, T0).has_value());  // already active
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

  // Two logins give two sessions, and both must end at exactly the deactivation time.
  const std::string t1 = login("guru1"), t2 = login("guru1");
  ASSERT_TRUE(tokenWorks(t1));
  ASSERT_TRUE(SetStaffActive(*db_, "kepsek", "guru1", false, T0 + 5).has_value());
  EXPECT_FALSE(isActive("guru1"));
  // The bound text of T0 plus 5 is T0 + 5, the time the deactivation was given.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff_sessions WHERE revoked_at = 5 + ?", std::to_string(T0)), 2);
  EXPECT_TRUE(SetStaffActive(*db_, "kepsek", "guru1", false, T0 + 6).has_value());  // already off
  EXPECT_EQ(auditRows("staf.nonaktifkan"), 1);

  ASSERT_TRUE(SetStaffActive(*db_, "kepsek", "guru1", true, T0 + 7).has_value());
  EXPECT_EQ(auditRows("staf.aktifkan"), 1);
  EXPECT_EQ(column("SELECT detail FROM audit_log WHERE action = ?", "staf.aktifkan"), "{}");
  EXPECT_FALSE(tokenWorks(t1));  // switching back on does not revive old sessions
  EXPECT_FALSE(tokenWorks(t2));
  EXPECT_FALSE(login("guru1").empty());

  auto missing = SetStaffActive(*db_, "kepsek", "hantu", true, T0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrStaffNotFound));
}

TEST_F(StaffTest, ResetPasswordEndsEverySessionOfTheAccount) {
  addStaff("kepsek", "admin");
  addStaff("guru1", "guru");
  addStaff("guru2", "guru", /*active=*/false);
  // mine is the acting admin's own session; it must survive the reset of guru1.
  const std::string a = login("guru1"), b = login("guru1"), mine = login("kepsek");

  auto pw = ResetStaffPassword(*db_, "kepsek", "guru1", T0 + 1);
  ASSERT_TRUE(pw.has_value()) << pw.error().text();
  EXPECT_EQ(pw->size(), 8u);
  EXPECT_FALSE(tokenWorks(a));
  EXPECT_FALSE(tokenWorks(b));
  EXPECT_TRUE(tokenWorks(mine));
  // Called directly because the old password is expected to fail, and login() would record that as
  // a test failure.
  EXPECT_FALSE(LoginStaff(*db_, "guru1", "rahasia-lama", T0 + 2).has_value());
  EXPECT_FALSE(login("guru1", *pw).empty());
  EXPECT_EQ(column("SELECT target FROM audit_log WHERE action = ?", "staf.reset_password"), "guru1");

  // An inactive account and one's own account may be reset; one's own sessions end too.
  EXPECT_TRUE(ResetStaffPassword(*db_, "kepsek", "guru2", T0 + 3).has_value());
  // Resetting one's own account is allowed and ends one's own sessions, including the one the
  // request came from.
  EXPECT_TRUE(ResetStaffPassword(*db_, "kepsek", "kepsek", T0 + 3).has_value());
  EXPECT_FALSE(tokenWorks(mine));

  auto missing = ResetStaffPassword(*db_, "kepsek", "GURU1", T0);  // exact username only
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrStaffNotFound));
}

TEST_F(StaffTest, ChangingOnesOwnPasswordKeepsOnlyThisDeviceSignedIn) {
  addStaff("guru1", "guru");
  const std::string here = login("guru1"), phone = login("guru1");
  // me is the staff record behind here. ChangeOwnPassword takes it together with the current
  // token, which names the session that stays signed in.
  auto me = StaffFromToken(*db_, here, T0 + 1);
  ASSERT_TRUE(me.has_value());
  const std::string before = hashOf("guru1");

  struct Case {
    std::string current, chosen;
    const Sentinel* kind;
    std::string message;
  } refused[] = {
      {"rahasia-lama", "pendek", &ErrInvalidStaff, "Password minimal 8 karakter."},
      {"rahasia-lama", std::string(73, 'a'), &ErrInvalidStaff, "Password maksimal 72 karakter."},
      {"rahasia-lama", "baris\nbaru12", &ErrInvalidStaff, "Password minimal 8 karakter."},
      {"tebakan-salah", "rahasia-baru", &ErrWrongCurrentPassword, "password lama salah"},
      {"", "rahasia-baru", &ErrWrongCurrentPassword, "password lama salah"},
  };
  for (const auto& c : refused) {
    auto s = ChangeOwnPassword(*db_, *me, here, c.current, c.chosen, T0 + 2);
    ASSERT_FALSE(s.has_value()) << c.chosen;
    EXPECT_TRUE(Is(s.error(), *c.kind)) << c.chosen;
    EXPECT_EQ(s.error().text(), c.message);
  }
  // No refused attempt may change the hash, end the other session or write an audit row.
  EXPECT_EQ(hashOf("guru1"), before);
  EXPECT_TRUE(tokenWorks(phone));
  EXPECT_EQ(auditRows("staf.ganti_password"), 0);

  // The edge spaces are kept as typed, so the later login must give " rahasia baru " exactly.
  auto ok = ChangeOwnPassword(*db_, *me, here, "rahasia-lama", " rahasia baru ", T0 + 3);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(tokenWorks(here));
  EXPECT_FALSE(tokenWorks(phone));
  EXPECT_FALSE(LoginStaff(*db_, "guru1", "rahasia-lama", T0 + 4).has_value());
  EXPECT_FALSE(login("guru1", " rahasia baru ").empty());
  EXPECT_EQ(column("SELECT actor || ' ' || target FROM audit_log WHERE action = ?", "staf.ganti_password"),
            "guru1 guru1");
}

TEST_F(StaffTest, ResetSeveralIsAllOrNothing) {
  addStaff("kepsek", "admin");
  addStaff("guru1", "guru,proktor");
  addStaff("guru2", "guru");
  addStaff("cuti", "guru", /*active=*/false);
  const std::string before1 = hashOf("guru1");

  std::vector<std::string> many;
  // 201 names, one over the limit of 200 in the expected message.
  for (int i = 0; i < 201; ++i) many.push_back("akun" + std::to_string(i));
  struct Case {
    std::vector<std::string> names;
    const Sentinel* kind;
    std::string message;
  } cases[] = {
      {{" ", "", "\t"}, &ErrInvalidStaff, "Pilih minimal satu akun."},
      {many, &ErrInvalidStaff, "Maksimal 200 akun per ekspor."},
      {{"guru1", " KEPSEK "}, &ErrResetSelf, "akun sendiri tidak ikut di-reset"},
      {{"guru1", "cuti"}, &ErrInvalidStaff, "Akun cuti nonaktif. Aktifkan dulu, atau jangan dipilih."},
      {{"guru1", "hantu"}, &ErrInvalidStaff, "Akun hantu tidak ditemukan."},
  };
  for (const auto& c : cases) {
    auto r = ResetStaffPasswords(*db_, "kepsek", c.names, T0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Every refusal happens before any change: hashes stay the same and the audit_log stays empty.
  EXPECT_EQ(hashOf("guru1"), before1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

  const std::string t = login("guru2");
  // " Guru2" and "guru2" clean to the same account, so two credentials come back, as guru1 then
  // guru2 rather than in input order.
  auto creds = ResetStaffPasswords(*db_, "kepsek", std::vector<std::string>{" Guru2", "guru1", "guru2"}, T0 + 1);
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  ASSERT_EQ(creds->size(), 2u);
  EXPECT_EQ((*creds)[0].username, "guru1");
  EXPECT_EQ((*creds)[0].name, "Pak guru1");
  // The stored "guru,proktor" is split back into a list.
  EXPECT_EQ((*creds)[0].roles, (std::vector<std::string>{"guru", "proktor"}));
  EXPECT_EQ((*creds)[1].username, "guru2");
  for (const auto& c : *creds) EXPECT_TRUE(CheckPassword(hashOf(c.username), c.password)) << c.username;
  EXPECT_NE((*creds)[0].password, (*creds)[1].password);
  EXPECT_FALSE(tokenWorks(t));
  // One reset_password row per account, marked as bulk, plus one export row whose target counts
  // the accounts and whose detail lists them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'staf.reset_password' AND detail = ?",
                  R"({"massal":true})"),
            2);
  EXPECT_EQ(column("SELECT target || ' ' || detail FROM audit_log WHERE action = ?", "staf.ekspor_akun"),
            R"(2 akun {"akun":["guru1","guru2"]})");
}

// The account sheet is built inside the reset: when building it fails, nobody is left with a
// password nobody has seen, and every session goes on.
TEST_F(StaffTest, AFailedAccountSheetLeavesPasswordsAndSessionsAsTheyWere) {
  addStaff("kepsek", "admin");
  addStaff("guru1", "guru");
  const std::string before = hashOf("guru1");
  const std::string t = login("guru1");
  // Records how many credentials reached the sheet callback, proving it ran with the reset's
  // result before the failure.
  size_t seen = 0;
  auto r = ResetStaffPasswords(*db_, "kepsek", std::vector<std::string>{"guru1"}, T0 + 1,
                               [&](std::span<const StaffCredential> creds) -> Status {
                                 seen = creds.size();
                                 // The callback's error must come back unchanged, and the old
                                 // hash, the working session and the empty audit_log show that
                                 // nothing of the reset remains.
                                 return Fail(Error("xlsx: disk penuh"));
                               });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "xlsx: disk penuh");
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(hashOf("guru1"), before);
  EXPECT_TRUE(tokenWorks(t));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(StaffTest, FirstAdministratorPasswordRules) {
  const std::string shortMsg = "Password minimal 8 karakter.";
  const std::string longMsg = "Password maksimal 72 karakter.";
  // The cases show the two limits count differently: the minimum counts characters (seven é in 14
  // bytes is too short) and the maximum counts bytes (19 emoji, 19 characters, are 76 bytes, over
  // 72).
  std::string emoji19;
  for (int i = 0; i < 19; ++i) emoji19 += "\U0001F600";  // 76 bytes
  struct Case {
    std::string password;
    std::string message;  // "" = accepted
  } cases[] = {
      {"1234567", shortMsg},
      {std::string(73, 'a'), longMsg},
      {std::string(72, 'a'), ""},
      {"éééééééé", ""},  // 8 characters, 16 bytes
      {"ééééééé", shortMsg},
      {emoji19, longMsg},
      {" spasi di tepi ", ""},  // used as typed
      {std::string("abcd\0efgh", 9), shortMsg},
      {"abcd\tefgh", shortMsg},
      {"abcdefgh\n", shortMsg},
      {"abcd\x7f" "efgh", shortMsg},
      {"abcd\u0085efgh", shortMsg},
  };
  for (const auto& c : cases) {
    auto a = PrepareFirstAdmin("Admin", "Pak Admin", c.password);
    if (c.message.empty()) {
      ASSERT_TRUE(a.has_value()) << c.password << ": " << a.error().text();
      EXPECT_TRUE(CheckPassword(a->passwordHash, c.password));
      // For the edge-space case the trimmed form must not match, proving the spaces were hashed as
      // typed.
      if (c.password.front() == ' ') {
        EXPECT_FALSE(CheckPassword(a->passwordHash, "spasi di tepi"));
      }
    } else {
      ASSERT_FALSE(a.has_value()) << c.password;
      EXPECT_TRUE(Is(a.error(), ErrInvalidStaff));
      EXPECT_EQ(a.error().text(), c.message) << c.password;
    }
  }
  // A one-letter username is below the minimum length.
  auto badName = PrepareFirstAdmin("a", "Pak Admin", "rahasia123");
  ASSERT_FALSE(badName.has_value());
  EXPECT_TRUE(Is(badName.error(), ErrInvalidStaff));

  auto admin = PrepareFirstAdmin(" Admin ", " Pak  Admin ", "rahasia123");
  ASSERT_TRUE(admin.has_value());
  // CreateFirstAdmin runs inside a Write transaction that the caller opens, and it returns the
  // stored, cleaned username.
  auto made = db_->Write([&](db::Conn& tx) { return CreateFirstAdmin(tx, *admin, T0); });
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(*made, "admin");
  EXPECT_EQ(column("SELECT name || '/' || roles FROM staff WHERE username = ?", "admin"), "Pak Admin/admin");
  // No audit row is written for the first administrator, unlike CreateStaff.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_FALSE(login("admin", "rahasia123").empty());
}

}  // namespace
}  // namespace tavi::auth
