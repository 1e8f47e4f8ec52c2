// Rooms and their tokens against a real database: administration, opening and rotating one room
// or several with shared tokens, the two background jobs and the proctor's scope of the day.
#include "exam/rooms.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "config/zone.h"
#include "support/db_test.h"

namespace tavi::exam {
namespace {

// All times in these tests are milliseconds, e.g. 15 * Minute = 900000.
constexpr int64_t Minute = 60'000;
constexpr int64_t Hour = 60 * Minute;

class RoomsTest : public testing::DbTest {
 protected:
  // The zone has to be set before FromCivil, because day depends on it.
  void SetUp() override {
    zone::Set("WIB");
    day = zone::FromCivil(2027, 1, 4);  // a Monday, 00:00 WIB
    DbTest::SetUp();
  }
  // Clears the zone so later tests do not inherit WIB.
  void TearDown() override { zone::Set(""); }

  int64_t room(const std::string& name) {
    // Returns 0 after recording a failure, so a broken create shows up here and not as a confusing
    // lookup later.
    auto id = CreateRoom(*db_, "admin", name, day);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
    return id.value_or(0);
  }
  int64_t student(const std::string& no, const std::string& cls = "IX-1", bool active = true) {
    // Inserts with a placeholder hash, skipping account creation. The returned value is used as
    // the student id in room assignments.
    return exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, active, created_at)
                   VALUES (?, ?, ?, 'x', ?, 0))",
                no, "Siswa " + no, cls, active);
  }
  // A session of a scheduled (or instant) exam; `rooms` with their proctor.
  int64_t session(int64_t starts, int64_t ends, std::vector<std::pair<int64_t, std::string>> rooms = {},
                  bool instant = false, const std::string& status = "scheduled") {
    // Each session gets its own one-off exam. `instant` is stored on the exam, and the closing job
    // and proctor scope are tested against that flag and the session status.
    const int64_t exam = exec(
        "INSERT INTO exams (title, subject, duration_minutes, created_at, instant) VALUES ('U', 'M', 60, 0, ?)", instant);
    const int64_t s = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status) VALUES (?, 'S', ?, ?, ?)",
                           exam, starts, ends, status);
    for (const auto& [id, proctor] : rooms) {
      exec("INSERT INTO session_rooms (session_id, room_id, proctor) VALUES (?, ?, ?)", s, id, proctor);
    }
    return s;
  }
  // Looks rooms up through ListRooms, so every check reads what the listing computes (student
  // count, token, rotation times). A missing id adds a failure and returns a default Room.
  Room get(int64_t id) {
    auto rooms = ListRooms(*db_);
    EXPECT_TRUE(rooms.has_value());
    for (const auto& r : *rooms) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no room " << id;
    return {};
  }
  int64_t audits(const std::string& action) {
    auto n = db_->Read([&](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = ?", action); });
    // Returns -1 when the read fails or yields nothing, so a broken query cannot pass as a count
    // of 0.
    return n && *n ? **n : -1;
  }

  int64_t day = 0;
};

TEST(RoomTokenTest, AlphabetAndNormalisation) {
  std::set<char> seen;
  // Across 2000 six-character tokens (12000 draws), the chance that a given symbol of 31 never
  // appears is about (30/31)^12000, so the count of distinct symbols is a reliable check.
  for (int i = 0; i < 2000; ++i) {
    const std::string t = NewRoomToken();
    ASSERT_EQ(t.size(), 6u);
    for (char c : t) {
      ASSERT_NE(TokenAlphabet.find(c), std::string_view::npos) << t;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 31u);  // every symbol turns up, and nothing else (no I, L, O, 0, 1)
  // Surrounding spaces, a tab and a no-break space are dropped, and lowercase is raised.
  EXPECT_EQ(NormalizeToken(" \tab3xyz\u00a0"), "AB3XYZ");
}

TEST_F(RoomsTest, NamesAreCleanedAndUnique) {
  // Inner runs of spaces collapse to one and the edges are trimmed. A new room has a 15-minute
  // interval and is closed.
  const int64_t a = room("  Lab   Komputer 1 ");
  EXPECT_EQ(get(a).name, "Lab Komputer 1");
  EXPECT_EQ(get(a).intervalMinutes, 15);
  EXPECT_FALSE(get(a).open);

  auto dup = CreateRoom(*db_, "admin", "Lab Komputer 1", day);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), ErrRoomNameTaken));
  EXPECT_TRUE(CreateRoom(*db_, "admin", "lab komputer 1", day).has_value());  // case matters
  // A single space trims to an empty name and 41 characters is one too many. Both get the same
  // message, and exactly 40 (next line) is accepted.
  for (const std::string& bad : {std::string(" "), std::string(41, 'r')}) {
    auto r = CreateRoom(*db_, "admin", bad, day);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrRoomNameInvalid));
    EXPECT_EQ(r.error().text(), "nama ruang tidak valid: isi 1–40 karakter");
  }
  EXPECT_TRUE(CreateRoom(*db_, "admin", std::string(40, 'r'), day).has_value());
  // A control or direction character inside is refused, not collapsed; the edges are trimmed.
  for (const std::string& bad : {std::string("Lab\0" "2", 5), std::string("Lab\r\n2"), std::string("Lab\t2"),
                                 std::string("\u202e2 baL"), std::string("Lab \u2067 2")}) {
    auto r = CreateRoom(*db_, "admin", bad, day);
    ASSERT_FALSE(r.has_value()) << text::Quote(bad);
    EXPECT_TRUE(Is(r.error(), ErrRoomNameInvalid));
    EXPECT_EQ(r.error().text(), "nama ruang tidak valid: isi 1–40 karakter");
    auto renamed = RenameRoom(*db_, "admin", a, bad, day);
    ASSERT_FALSE(renamed.has_value()) << text::Quote(bad);
    EXPECT_TRUE(Is(renamed.error(), ErrRoomNameInvalid));
  }
  // Tab at the start and CR LF at the end are trimmed. The accented letter and the apostrophe
  // stay.
  const int64_t edges = room("\tRuang Musik \u00c0'la\r\n");
  EXPECT_EQ(get(edges).name, "Ruang Musik \u00c0'la");

  // Renaming a room to its own current name succeeds without an audit entry. Only the real change
  // to "Lab 1" below adds one.
  ASSERT_TRUE(RenameRoom(*db_, "admin", a, "Lab Komputer 1", day).has_value());
  EXPECT_EQ(audits("ruang.ubah"), 0);
  // The name "lab komputer 1" belongs to the room created with that lowercase name above, so
  // renaming to it collides, even though the uniqueness check is case-sensitive.
  auto taken = RenameRoom(*db_, "admin", a, "lab komputer 1", day);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(Is(taken.error(), ErrRoomNameTaken));
  ASSERT_TRUE(RenameRoom(*db_, "admin", a, "Lab 1", day).has_value());
  EXPECT_EQ(audits("ruang.ubah"), 1);
  auto missing = RenameRoom(*db_, "admin", 999, "X", day);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrRoomNotFound));
}

TEST_F(RoomsTest, DeleteRefusesRoomsStillReferred) {
  const int64_t a = room("A");
  for (const char* no : {"1", "2", "3"}) exec("UPDATE students SET room_id = ? WHERE id = ?", a, student(no));
  session(day, day + Hour, {{a, "p"}});
  session(day, day + Hour, {{a, "p"}});
  // Deleting a room in use fails with one error, and RoomInUseReasons lists every reason with its
  // count: 3 students and 2 sessions.
  auto busy = DeleteRoom(*db_, "admin", a, day);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(Is(busy.error(), ErrRoomInUse));
  EXPECT_EQ(RoomInUseReasons(busy.error()), "3 siswa terdaftar, dipakai di 2 jadwal sesi");

  // A room named by a past attempt stays, and the attempt keeps naming it.
  const int64_t b = room("B");
  const int64_t s = session(day, day + Hour);
  // INSERT … SELECT copies the exam_id from the session row so that the attempt refers to a
  // consistent exam and session.
  exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at, status, room_id)
          SELECT exam_id, id, 1, 1, 0, 1, 'finished', ? FROM exam_sessions WHERE id = ?)",
       b, s);
  ASSERT_TRUE(OpenRoom(*db_, "admin", b, day).has_value());
  auto used = DeleteRoom(*db_, "admin", b, day);
  ASSERT_FALSE(used.has_value());
  EXPECT_TRUE(Is(used.error(), ErrRoomInUse));
  // Room B has no students or sessions, but being named by an attempt and currently open are both
  // reasons, listed together.
  EXPECT_EQ(RoomInUseReasons(used.error()), "tercatat di 1 pengerjaan ujian, ujian sedang dibuka");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts WHERE room_id IS NOT NULL"), 1);

  const int64_t c = room("C");
  ASSERT_TRUE(DeleteRoom(*db_, "admin", c, day).has_value());
  EXPECT_EQ(audits("ruang.hapus"), 1);
  // A second delete of the same room reports not found, and the audit count above stays 1.
  auto gone = DeleteRoom(*db_, "admin", c, day);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), ErrRoomNotFound));
}

TEST_F(RoomsTest, AssignByListOrClass) {
  const int64_t a = room("A");
  student("1");
  student("2");
  student("3", "IX-1", false);
  student("4", "IX-2");
  // The class is trimmed before matching, and inactive student 3 is skipped, so IX-1 gives 2.
  auto byClass = AssignRoom(*db_, "admin", a, {}, " IX-1 ", day);
  ASSERT_TRUE(byClass.has_value()) << byClass.error().text();
  EXPECT_EQ(*byClass, 2);  // the inactive student stays out
  EXPECT_EQ(get(a).students, 2);

  const std::vector<std::string> nos{"1", "4", "ghost"};
  // The result counts only students who actually moved. "1" is already in A and "ghost" does not
  // exist, so only "4" counts.
  auto byList = AssignRoom(*db_, "admin", a, nos, "", day);
  ASSERT_TRUE(byList.has_value());
  EXPECT_EQ(*byList, 1);  // 1 was already there
  // Room id 0 takes students out of any room. "1" and "4" are both in A, hence 2, recorded as a
  // single audit entry whose target is 'tanpa ruang'.
  auto out = AssignRoom(*db_, "admin", 0, nos, "", day);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'siswa.pindah_ruang' AND target = 'tanpa ruang'"), 1);

  // A blank class and a class with no students are both refused as no selection, not accepted as a
  // move of zero.
  for (auto [id, cls] : {std::pair<int64_t, std::string>{a, " "}, {a, "XII-9"}}) {
    auto none = AssignRoom(*db_, "admin", id, {}, cls, day);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), ErrNoStudentsSelected));
  }
  auto missing = AssignRoom(*db_, "admin", 999, nos, "", day);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrRoomNotFound));
}

TEST_F(RoomsTest, SingleRoomActions) {
  const int64_t a = room("A");
  const int64_t t = day + 8 * Hour;
  auto closedRotate = RotateToken(*db_, "p", a, t);
  ASSERT_FALSE(closedRotate.has_value());
  EXPECT_TRUE(Is(closedRotate.error(), ErrRoomClosed));

  ASSERT_TRUE(OpenRoom(*db_, "p", a, t).has_value());
  const Room opened = get(a);
  EXPECT_TRUE(opened.open);
  EXPECT_EQ(opened.token.size(), 6u);
  EXPECT_EQ(opened.openedAt, t);
  // The next rotation is due one default interval after opening: t + 900000 ms.
  EXPECT_EQ(opened.nextRotationAt, t + 15 * Minute);
  // Opening an open room keeps its token and adds no audit entry.
  ASSERT_TRUE(OpenRoom(*db_, "p", a, t + Minute).has_value());  // already open: nothing changes
  EXPECT_EQ(get(a).token, opened.token);
  EXPECT_EQ(audits("ruang.buka"), 1);

  ASSERT_TRUE(RotateToken(*db_, "p", a, t + 2 * Minute).has_value());
  EXPECT_NE(get(a).token, opened.token);  // 1 in 887 million of a false failure
  // Rotating replaces the token but keeps the time the room was opened.
  EXPECT_EQ(get(a).openedAt, t);

  // 241 minutes is refused (as is -1 later). 0 is accepted and clears nextRotationAt, which turns
  // scheduled rotation off.
  auto bad = SetTokenInterval(*db_, "p", a, 241, t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrTokenInterval));
  ASSERT_TRUE(SetTokenInterval(*db_, "p", a, 0, t).has_value());
  EXPECT_EQ(get(a).nextRotationAt, 0);
  // Setting the same interval again is not audited, so the count stays 1.
  ASSERT_TRUE(SetTokenInterval(*db_, "p", a, 0, t).has_value());
  EXPECT_EQ(audits("ruang.ubah_interval"), 1);

  // Closing twice is allowed, with a single audit entry. Closing clears the token and openedAt.
  ASSERT_TRUE(CloseRoom(*db_, "p", a, t).has_value());
  ASSERT_TRUE(CloseRoom(*db_, "p", a, t).has_value());
  EXPECT_EQ(audits("ruang.tutup"), 1);
  EXPECT_EQ(get(a).token, "");
  EXPECT_EQ(get(a).openedAt, 0);
  auto missing = OpenRoom(*db_, "p", 999, t);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrRoomNotFound));
}

TEST_F(RoomsTest, BulkOpeningSharesTokens) {
  const int64_t a = room("A"), b = room("B"), c = room("C"), d = room("D");
  const int64_t t = day + 7 * Hour;
  ASSERT_TRUE(OpenRoom(*db_, "p", a, t).has_value());
  const std::string ta = get(a).token;
  // The list is unordered and names A twice. B and C open with A's existing token; already-open A
  // is not opened or audited again, hence 2 entries marked as opened together.
  const std::vector<int64_t> abc{c, a, b, a};
  ASSERT_TRUE(OpenRooms(*db_, "p", abc, t).has_value());
  EXPECT_EQ(get(b).token, ta);
  EXPECT_EQ(get(c).token, ta);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ruang.buka' AND detail = '{\"serentak\":true}'"), 2);

  // Open rooms with different tokens: the newly opened one gets a token of its own.
  ASSERT_TRUE(CloseRooms(*db_, "p", std::vector<int64_t>{b, c}, t).has_value());
  ASSERT_TRUE(OpenRoom(*db_, "p", d, t).has_value());
  const std::string td = get(d).token;
  // A and D are open with different tokens, so no single token can be shared. Newly opened B gets
  // a fresh token, and A and D keep theirs.
  ASSERT_TRUE(OpenRooms(*db_, "p", std::vector<int64_t>{a, b, d}, t).has_value());
  EXPECT_EQ(get(a).token, ta);
  EXPECT_EQ(get(d).token, td);
  EXPECT_NE(get(b).token, ta);
  EXPECT_NE(get(b).token, td);

  // Nothing closed: nothing happens. A missing room: nothing happens at all.
  const int64_t before = audits("ruang.buka");
  ASSERT_TRUE(OpenRooms(*db_, "p", std::vector<int64_t>{a, b}, t).has_value());
  EXPECT_EQ(audits("ruang.buka"), before);
  // The unknown id fails the whole call, and A is still open afterwards.
  auto missing = CloseRooms(*db_, "p", std::vector<int64_t>{a, 999}, t);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrRoomNotFound));
  EXPECT_TRUE(get(a).open);

  // Closed C is skipped, and the open rooms A, B and D come out sharing one new token. When every
  // listed room is closed, the call fails instead.
  ASSERT_TRUE(RotateTokens(*db_, "p", std::vector<int64_t>{a, b, c, d}, t + Minute).has_value());
  EXPECT_EQ(get(a).token, get(b).token);
  EXPECT_EQ(get(a).token, get(d).token);
  EXPECT_FALSE(get(c).open);
  ASSERT_TRUE(CloseRooms(*db_, "p", std::vector<int64_t>{a, b, c, d}, t).has_value());
  auto allClosed = RotateTokens(*db_, "p", std::vector<int64_t>{a, b}, t);
  ASSERT_FALSE(allClosed.has_value());
  EXPECT_TRUE(Is(allClosed.error(), ErrRoomClosed));
  auto badInterval = SetTokenIntervals(*db_, "p", std::vector<int64_t>{a}, -1, t);
  ASSERT_FALSE(badInterval.has_value());
  EXPECT_TRUE(Is(badInterval.error(), ErrTokenInterval));
}

TEST_F(RoomsTest, DueTokensRotateAndStayShared) {
  const int64_t a = room("A"), b = room("B"), c = room("C"), d = room("D");
  const int64_t t = day + 7 * Hour;
  // A and B open together at t with a 15-minute interval, so both fall due at t + 15 min. C never
  // rotates (interval 0), and D, opened ten minutes later, is not due until t + 25 min.
  ASSERT_TRUE(OpenRooms(*db_, "p", std::vector<int64_t>{a, b}, t).has_value());
  ASSERT_TRUE(OpenRoom(*db_, "p", c, t).has_value());
  ASSERT_TRUE(SetTokenInterval(*db_, "p", c, 0, t).has_value());
  ASSERT_TRUE(OpenRoom(*db_, "p", d, t + 10 * Minute).has_value());
  const std::string shared = get(a).token, tc = get(c).token;

  // One millisecond early nothing rotates. At the due moment A and B rotate together and still
  // share a token.
  auto early = RotateDueTokens(*db_, t + 15 * Minute - 1);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, 0);
  auto due = RotateDueTokens(*db_, t + 15 * Minute);
  ASSERT_TRUE(due.has_value()) << due.error().text();
  EXPECT_EQ(*due, 2);
  EXPECT_NE(get(a).token, shared);
  EXPECT_EQ(get(a).token, get(b).token);
  EXPECT_EQ(get(a).tokenRotatedAt, t + 15 * Minute);
  EXPECT_EQ(get(c).token, tc);  // interval 0: by hand only
  // Scheduled rotation leaves no audit entry.
  EXPECT_EQ(audits("ruang.rotasi_token"), 0);

  // A shorter interval makes a 10-minute-old token due at once.
  ASSERT_TRUE(SetTokenInterval(*db_, "p", d, 5, t + 20 * Minute).has_value());
  auto next = RotateDueTokens(*db_, t + 20 * Minute);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 1);
  EXPECT_EQ(get(d).tokenRotatedAt, t + 20 * Minute);
}

TEST_F(RoomsTest, RoomsCloseAfterTheDaysLastSession) {
  const int64_t a = room("A"), b = room("B"), c = room("C"), d = room("D");
  // A and C both have their last session of the day ending at 9:00. C's 10:00 session belongs to
  // an instant exam and is not counted. B has a later session, so it stays open until 11:00.
  session(day + 7 * Hour, day + 9 * Hour, {{a, ""}, {b, ""}, {c, ""}});
  session(day + 10 * Hour, day + 11 * Hour, {{b, ""}});
  session(day + 10 * Hour, day + 11 * Hour, {{c, ""}}, /*instant=*/true);  // does not count
  ASSERT_TRUE(OpenRooms(*db_, "p", std::vector<int64_t>{a, b, c}, day + 6 * Hour).has_value());
  // D has no session, so the closing job never closes it.
  ASSERT_TRUE(OpenRoom(*db_, "p", d, day + 9 * Hour + 30 * Minute).has_value());  // no session of its own

  auto before = CloseFinishedRooms(*db_, day + 9 * Hour - 1);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, 0);
  // 5000 ms after 9:00, A and C close; each gets a system audit entry that carries the reason.
  auto at9 = CloseFinishedRooms(*db_, day + 9 * Hour + 5000);
  ASSERT_TRUE(at9.has_value()) << at9.error().text();
  EXPECT_EQ(*at9, 2);
  EXPECT_FALSE(get(a).open);
  EXPECT_TRUE(get(b).open);
  EXPECT_FALSE(get(c).open);
  EXPECT_TRUE(get(d).open);
  EXPECT_EQ(count(R"(SELECT COUNT(*) FROM audit_log WHERE actor = 'sistem' AND action = 'ruang.tutup'
                     AND detail = '{"alasan":"sesi terakhir hari ini sudah berakhir"}')"),
            2);

  // Reopened after the last session ended: stays open.
  ASSERT_TRUE(OpenRoom(*db_, "p", a, day + 9 * Hour + 10 * Minute).has_value());
  auto at11 = CloseFinishedRooms(*db_, day + 11 * Hour);
  ASSERT_TRUE(at11.has_value());
  EXPECT_EQ(*at11, 1);
  EXPECT_FALSE(get(b).open);
  EXPECT_TRUE(get(a).open);
}

TEST_F(RoomsTest, ProctorScopeIsTodaysSessions) {
  const int64_t a = room("A"), b = room("B"), c = room("C");
  const int64_t now = day + 8 * Hour;
  session(day - 20 * Hour, day - 18 * Hour, {{a, "bu.rina"}});    // yesterday
  // In the scope check, yesterday's session for A is outside today, and today's 20:00 session for
  // C counts even though its status is 'closed'.
  session(day + 7 * Hour, day + 9 * Hour, {{b, "bu.rina"}, {c, "pak.agus"}});
  session(day + 20 * Hour, day + 22 * Hour, {{c, "bu.rina"}}, false, "closed");  // later today, status ignored

  auto scope = ProctorRooms(*db_, "bu.rina", false, now);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->rooms, (std::set<int64_t>{b, c}));
  EXPECT_FALSE(scope->allows(a));
  // 24 hours later no session of bu.rina falls on that day, so the scope is empty.
  auto tomorrow = ProctorRooms(*db_, "bu.rina", false, now + 24 * Hour);
  ASSERT_TRUE(tomorrow.has_value());
  EXPECT_TRUE(tomorrow->empty());
  // With the admin flag set, any room is allowed, whatever the sessions say.
  auto admin = ProctorRooms(*db_, "kepsek", true, now);
  ASSERT_TRUE(admin.has_value());
  EXPECT_TRUE(admin->allows(a));
}

TEST_F(RoomsTest, CommandLineTokenOpensTheNamedRoom) {
  const int64_t a = room("Ruang 1");
  // The command-line path opens a closed room and returns its token. A second call only rotates,
  // keeping openedAt at the first call.
  auto token = RotateRoomToken(*db_, "Ruang 1", day + Hour);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(get(a).token, *token);
  EXPECT_EQ(get(a).openedAt, day + Hour);
  ASSERT_TRUE(RotateRoomToken(*db_, "Ruang 1", day + 2 * Hour).has_value());
  EXPECT_EQ(get(a).openedAt, day + Hour);
  EXPECT_EQ(get(a).tokenRotatedAt, day + 2 * Hour);
  // The room is looked up by exact name, so a different case is not found, and the error quotes
  // the name as it was given.
  auto missing = RotateRoomToken(*db_, "ruang 1", day);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "ruang \"ruang 1\" tidak ditemukan");
  // Neither command-line call writes a room audit entry; only the creation entry exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'ruang.%' AND action <> 'ruang.tambah'"), 0);
}

}  // namespace
}  // namespace tavi::exam
