// Late answers and old-device answers: what the proctor's lists show, and what a decision changes.
// Answers arrive through Save and SaveForMerge as they do in the exam, late by the clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer/late.h"
#include "answer/merges.h"
#include "answers/fixture.h"

namespace tavi::answer {
namespace {

// Each case goes through displayValue with `letters`, which maps option ids to the letters shown.
// For example, flagged [11,12] becomes C and A, is sorted to "A, C" and gets " (ragu-ragu)"
// appended. In [99,13], 99 has no letter and is dropped, leaving "B". Text over 80 characters
// keeps 80 and ends in "…". 79 'a' plus "éé" is 81 characters, so one é survives even though the
// bytes number more than 80.
TEST(DisplayValue, ShowsAnswersAsTheStudentSawThem) {
  const std::map<int64_t, std::string> letters{{11, "C"}, {12, "A"}, {13, "B"}};
  // 100 characters, 20 over the cut, so the expected value is exactly 80 'x' followed by the
  // ellipsis.
  const std::string hundred(100, 'x');
  struct Case {
    std::string what, type, value;
    bool flagged;
    std::string want;
  } cases[] = {
      {"long text cut to 80", "short_answer", "\"" + hundred + "\"", false, "\"" + std::string(80, 'x') + "…\""},
      {"80 characters stay whole", "essay", "\"" + std::string(80, 'y') + "\"", false,
       "\"" + std::string(80, 'y') + "\""},
      {"cut counts characters, not bytes", "essay", "\"" + std::string(79, 'a') + "éé\"", false,
       "\"" + std::string(79, 'a') + "é…\""},
      {"quotes escaped", "short_answer", R"("kata \"ini\"")", false, R"("kata \"ini\"")"},
      {"empty text", "short_answer", R"("")", false, "—"},
      {"text expected", "essay", "3", false, "—"},
      {"flagged multiple choice shown C and A", "multiple_choice", "[11,12]", true, "A, C (ragu-ragu)"},
      {"single choice", "single_choice", "13", false, "B"},
      {"unknown option dropped", "multiple_choice", "[99,13]", false, "B"},
      {"zero is no choice", "single_choice", "0", false, "—"},
      {"cleared", "single_choice", "null", true, "— (ragu-ragu)"},
      {"broken JSON", "true_false", "[1", false, "—"},
  };
  for (const auto& c : cases) {
    // The case's `what` is streamed so a failing row names itself.
    EXPECT_EQ(displayValue(c.type, c.value, c.flagged, letters), c.want) << c.what;
  }
}

// Adds a room to the base answer fixture and puts the student in it, so listed late items and
// resolved owners carry a room id and name to check.
class LateTest : public AnswerTest {
 protected:
  // Counted in milliseconds, this is one second past the 200 s tolerance, so a save stamped at or
  // after Late is late.
  static constexpr int64_t Late = endsAt + 201'000;  // past the default tolerance of 200 s

  void SetUp() override {
    // exec and studentId come from the base fixture, so its SetUp must run before the room is
    // inserted and assigned.
    AnswerTest::SetUp();
    room = exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
    exec("UPDATE students SET room_id = ? WHERE id = ?", room, studentId);
  }

  // The error text is only built when the expectation fails. On failure an empty list is returned
  // so the test continues to its later checks.
  std::vector<LateItem> late() {
    auto items = ListLate(*db_);
    EXPECT_TRUE(items.has_value()) << items.error().text();
    return items.value_or(std::vector<LateItem>{});
  }
  std::vector<MergeItem> merges(int64_t attempt = 0) {
    // Always for participant "0001". Attempt 0 lists across the student's attempts, as the two
    // equal counts in MergeListsBelongToTheStudentsOwnAttempts show.
    auto items = ListMergesFor(*db_, "0001", attempt);
    EXPECT_TRUE(items.has_value()) << items.error().text();
    return items.value_or(std::vector<MergeItem>{});
  }
  // Files items as the device of `version` sends them at `now` after the student moved on.
  void fromOldDevice(const Items& items, int64_t now, int64_t version = 1) {
    // ASSERT here only ends this helper, not the calling test.
    auto r = SaveForMerge(*db_, studentId, version, attemptId, items, now);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  std::string auditDetail(const std::string& action) {
    auto t = db_->Read([&](db::Conn& c) {
      // Newest row of the action first; target and detail are joined with one space, such as `0001
      // {"soal":[1]}`.
      return c.QueryText("SELECT target || ' ' || detail FROM audit_log WHERE action = ? ORDER BY id DESC", action);
    });
    // Gives "" when the read fails or finds no row.
    return t && *t ? **t : "";
  }

  int64_t room = 0;
};

TEST_F(LateTest, NewestLateAnswerIsListedOnceAndAcceptingDecidesEveryLateRowOfItsQuestion) {
  mustSave({item(q[0], 1, R"("awal")"), item(q[1], 2, R"("resmi")")});
  // q0 gets client numbers 3 and 4 late, and only 4 is listed. q1's late number 1 is older than
  // its official 2, so it is not listed at all.
  mustSave({item(q[0], 3, R"("telat satu")"), item(q[0], 4, R"("telat dua")"), item(q[1], 1, R"("lebih tua")")}, Late);

  auto items = late();
  ASSERT_EQ(items.size(), 1u) << "the older late answer of q0 and the one older than q1's official are not listed";
  EXPECT_EQ(items[0].lateValue, "\"telat dua\"");
  EXPECT_EQ(items[0].current, "\"awal\"");
  // number is the question's position: q[0] is 1.
  EXPECT_EQ(items[0].number, 1);
  EXPECT_EQ(items[0].roomId, room);
  EXPECT_EQ(items[0].roomName, "Lab 1");
  EXPECT_FALSE(items[0].oldDevice);
  EXPECT_FALSE(items[0].afterFinish);

  const int64_t ids[] = {items[0].id};
  // true accepts; the count returned is of questions decided, not rows.
  auto n = DecideLate(*db_, "bu.rina", ids, true, Late + 1000);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(official(q[0]), "4:\"telat dua\"");
  // Both late rows of q0 (numbers 3 and 4) are decided by the one accepted item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions WHERE decision = 'terima' AND decided_by = 'bu.rina'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores"), 0) << "an attempt still in progress is not regraded";
  EXPECT_EQ(auditDetail("siswa.terima_jawaban_terlambat"), R"(0001 {"soal":[1]})");
  EXPECT_TRUE(late().empty());

  // Decided a moment ago by someone else: nothing is left to decide.
  auto again = DecideLate(*db_, "pak.budi", ids, false, Late + 2000);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrNoLatePending));
}

TEST_F(LateTest, AcceptingForAClosedAttemptRegradesAndLockedGradesRefuseTheWholeRequest) {
  mustSave({item(q[0], 1)});
  // The attempt closes at Start+60 s, so the save at Start+120 s counts as late although it is
  // before the deadline.
  exec("UPDATE attempts SET status = 'finished', finished_at = ? WHERE id = ?", Start + 60'000, attemptId);
  mustSave({item(q[1], 2, R"("setelah selesai")")}, Start + 120'000);
  auto items = late();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].afterFinish) << "sent after finishing, before the deadline";

  // While grades are locked the list is empty and DecideLate refuses with no partial effect: no
  // late_decisions row is written.
  exec("UPDATE exams SET grades_locked_at = 1 WHERE id = ?", exam);
  EXPECT_TRUE(late().empty()) << "locked exams are not listed";
  const int64_t ids[] = {items[0].id};
  auto locked = DecideLate(*db_, "bu.rina", ids, true, Late);
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(Is(locked.error(), ErrGradesLocked));
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions"), 0);

  exec("UPDATE exams SET grades_locked_at = NULL WHERE id = ?", exam);
  // The same id still decides once the lock is lifted.
  ASSERT_TRUE(DecideLate(*db_, "bu.rina", ids, true, Late).has_value());
  EXPECT_EQ(official(q[1]), "2:\"setelah selesai\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores"), 1) << "a closed attempt is regraded";
}

TEST_F(LateTest, OldDeviceLateAnswerIsListedNegativeAndMergesIntoTheOfficialAnswer) {
  mustSave({item(q[2], 5, R"("dari hp baru")")});
  // Version 1 is the old device. Its number 7 is higher than the official 5 but still waits for a
  // decision.
  fromOldDevice({item(q[2], 7, R"("dari hp lama")")}, Late);

  auto items = late();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].oldDevice);
  EXPECT_LT(items[0].id, 0);
  EXPECT_EQ(items[0].number, 3);
  // A negative listed id stands for a pending_merges row; its negation is that row's id.
  const int64_t pending = -items[0].id;

  const int64_t before = lastServerSeq();
  const int64_t ids[] = {items[0].id};
  ASSERT_TRUE(DecideLate(*db_, "bu.rina", ids, true, Late + 1000).has_value());
  // Official with the old client number kept, logged as a merge with the next server number.
  EXPECT_EQ(official(q[2]), "5:\"dari hp lama\"");
  EXPECT_EQ(lastServerSeq(), before + 1);
  // The merge log row stores the negated pending id as its client number. For example, pending id
  // 1 logs client_seq -1.
  EXPECT_EQ(count("SELECT client_seq FROM answer_log WHERE server_seq = " + std::to_string(before + 1)), -pending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges WHERE decision = 'gabung'"), 1);

  // The current device still replaces it with its next answer.
  mustSave({item(q[2], 6, R"("baru lagi")")});
  // 6 is above the kept 5, so the current device's next answer takes over as usual.
  EXPECT_EQ(official(q[2]), "6:\"baru lagi\"");
}

// Of several waiting answers of one question, the newest by (session version, client number, id)
// is the one listed and the one decided, whatever order they arrived in.
TEST_F(LateTest, NewestWaitingAnswerWinsByDeviceNumberingNotByArrival) {
  struct Arrival {
    int64_t version, clientSeq;
    std::string value;
  };
  struct Case {
    std::string what;
    std::vector<Arrival> arrivals;  // in arrival order
    std::string want;
  } cases[] = {
      {"same device, backlog after a newer answer", {{1, 7, "\"baru\""}, {1, 5, "\"lama\""}}, "\"baru\""},
      {"older device's backlog after the newer device", {{2, 3, "\"hp kedua\""}, {1, 9, "\"hp pertama\""}},
       "\"hp kedua\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no waiting rows, so only its own arrivals compete.
    exec("DELETE FROM pending_merges");
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const auto& a = c.arrivals[i];
      // Arrival time grows by 1 ms per step, so the stored order follows the vector. Case one:
      // version 1 number 7 beats 5, which arrived later. Case two: version 2 number 3 beats
      // version 1 number 9, because version is compared first.
      fromOldDevice({item(q[0], a.clientSeq, a.value)}, Start + 60'000 + static_cast<int64_t>(i), a.version);
    }
    auto listed = merges();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].oldValue, c.want);
  }

  // Deciding names the listed row; the loser of the pick is not decided on its own.
  auto listed = merges();
  // After the second case this is the "hp pertama" row, which lost the pick.
  const int64_t loser = count("SELECT id FROM pending_merges WHERE session_version = 1");
  const int64_t named[] = {loser};
  auto skipped = DecideMergesFor(*db_, "bu.rina", "0001", 0, named, true, Start + 70'000);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_TRUE(Is(skipped.error(), ErrNoMergesPending));

  // No ids decides everything listed for the student: here one question.
  auto n = DecideMergesFor(*db_, "bu.rina", "0001", 0, {}, true, Start + 70'000);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(official(q[0]), "0:\"hp kedua\"");
  // The losing row is marked along with the winner.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges WHERE decision = 'gabung'"), 2);
  EXPECT_EQ(auditDetail("siswa.gabung_jawaban_lama"), R"(0001 {"soal":[1]})");

  // The same order picks among late log rows: an old client number logged later loses.
  mustSave({item(q[1], 8, R"("telat baru")")}, Late);
  // Logged 1 ms later but with the lower client number 6, so number 8 stays the one listed.
  mustSave({item(q[1], 6, R"("telat lama")")}, Late + 1);
  auto items = late();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].lateValue, "\"telat baru\"");
  const int64_t older = count("SELECT id FROM answer_log WHERE client_seq = 6");
  const int64_t olderId[] = {older};
  auto none = DecideLate(*db_, "bu.rina", olderId, true, Late + 2);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNoLatePending)) << "a row overtaken by a newer one is not decided";
}

TEST_F(LateTest, MergeListsBelongToTheStudentsOwnAttempts) {
  fromOldDevice({item(q[0], 1, R"("a")"), item(q[1], 2, R"("b")")}, Start + 60'000);
  const int64_t otherStudent = addStudent("0002");
  // An attempt of another student on the fixture's other exam.
  const int64_t foreignAttempt = addAttempt(other, otherStudent);

  EXPECT_EQ(merges().size(), 2u);
  EXPECT_EQ(merges(attemptId).size(), 2u);
  EXPECT_TRUE(merges(foreignAttempt).empty()) << "another student's attempt id shows nothing";
  // Naming that attempt under "0001" finds nothing, so nothing is decided.
  auto foreign = DecideMergesFor(*db_, "bu.rina", "0001", foreignAttempt, {}, true, Start + 70'000);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(Is(foreign.error(), ErrNoMergesPending));

  // false ignores. Both questions are decided, and q0's official answer stays empty.
  auto ignored = DecideMergesFor(*db_, "bu.rina", "0001", 0, {}, false, Start + 70'000);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(*ignored, 2);
  EXPECT_EQ(official(q[0]), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges WHERE decision = 'abaikan'"), 2);
  EXPECT_EQ(auditDetail("siswa.abaikan_jawaban_lama"), R"(0001 {"soal":[1,2]})");
}

TEST_F(LateTest, IdsResolveToTheirStudentWhetherOrNotTheyStillWait) {
  mustSave({item(q[0], 1)}, Late);
  fromOldDevice({item(q[1], 2)}, Late);
  const int64_t logId = count("SELECT id FROM answer_log");
  const int64_t pendingId = count("SELECT id FROM pending_merges");
  // A positive id names an answer_log row, a negative one a pending_merges row, and 9999 matches
  // neither.
  const int64_t ids[] = {logId, -pendingId, 9999};
  auto owners = ResolveLateIDs(*db_, ids);
  ASSERT_TRUE(owners.has_value());
  // One owner per id in the given order; an unknown id still takes its slot with found false.
  ASSERT_EQ(owners->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE((*owners)[i].found);
    EXPECT_EQ((*owners)[i].participantNo, "0001");
    EXPECT_EQ((*owners)[i].roomId, room);
    EXPECT_EQ((*owners)[i].attemptId, attemptId);
    EXPECT_EQ((*owners)[i].examId, exam);
  }
  EXPECT_FALSE((*owners)[2].found);
}

}  // namespace
}  // namespace tavi::answer
