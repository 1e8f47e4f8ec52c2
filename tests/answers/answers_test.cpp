// Saving answer batches against a real database: repeats, numbering, refused batches, the late
// boundary, closed and grade-locked attempts, moved devices, reading back, and the body decoder.
#include <gtest/gtest.h>

#include "answers/fixture.h"

namespace tavi::answer {
namespace {

// A repeated batch is recognised by its items: every retry gets the first call's server numbers
// back and adds no log row, so three sends leave three rows and a counter of 3.
TEST_F(AnswerTest, SameBatchThreeTimesGivesSameAcksAndOneLogRowPerItem) {
  const std::vector<Item> batch = {item(q[0], 1, "7"), item(q[1], 2, "[1,2]"), item(q[2], 3, "\"teks\"")};
  const SaveResult first = mustSave(batch);
  EXPECT_FALSE(first.moved);
  EXPECT_EQ(serverSeqs(first), (std::vector<int64_t>{1, 2, 3}));
  for (int i = 0; i < 2; ++i) {
    // Each retry carries a later time, Start + 120000 + i, so a match cannot rest on the
    // timestamp.
    const SaveResult again = mustSave(batch, Start + 120'000 + i);
    EXPECT_EQ(serverSeqs(again), serverSeqs(first));
    EXPECT_FALSE(again.moved);
  }
  EXPECT_EQ(logRows(), 3);
  EXPECT_EQ(lastServerSeq(), 3);

  // A batch that mixes a logged item with a new one: the old keeps its number, the new one is next.
  const SaveResult mixed = mustSave({item(q[1], 2, "[1,2]"), item(q[0], 4, "8")});
  // q[1] with client_seq 2 was logged as server_seq 2 and keeps it. q[0] with client_seq 4 is new
  // and gets 4, the number after the three already logged. Because client number 4 beats the
  // logged 1, the official answer for q[0] becomes "4:8".
  EXPECT_EQ(serverSeqs(mixed), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(official(q[0]), "4:8");
}

// An attempt whose counter fell behind its log would hand out a server number twice, and a device
// would take the second acknowledgement for the first. The test build stops on the spot.
TEST_F(AnswerTest, ACounterBehindTheLogStopsTheTestBuild) {
  // With the threadsafe style, gtest runs the death statement in a freshly started copy of the
  // test binary instead of forking the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mustSave({item(q[0], 1), item(q[1], 2)});
  // After items 1 and 2 are logged, setting the counter back to 1 would make the next item take
  // server number 2 a second time. Save must abort on its invariant check instead.
  exec("UPDATE attempts SET last_server_seq = 1 WHERE id = ?", attemptId);
  EXPECT_DEATH((void)save({item(q[2], 3)}), "invariant dilanggar: nomor server jawaban tertinggal dari log");
}

TEST_F(AnswerTest, OlderItemIsLoggedButNeverReplacesNewerOfficialAnswer) {
  // Arrival order sets server numbers, while client numbers decide what is official. Client 5
  // arrives first and gets server_seq 1; the later client 3 gets server_seq 2 but stays only in
  // the log.
  EXPECT_EQ(serverSeqs(mustSave({item(q[0], 5, "\"baru\"")})), (std::vector<int64_t>{1}));
  EXPECT_EQ(serverSeqs(mustSave({item(q[0], 3, "\"lama\"")})), (std::vector<int64_t>{2}));
  EXPECT_EQ(official(q[0]), "5:\"baru\"");
  EXPECT_EQ(logRows(), 2);
  // Inside one batch the same holds whatever the order.
  mustSave({item(q[1], 9, "\"b\""), item(q[1], 8, "\"a\"")});
  EXPECT_EQ(official(q[1]), "9:\"b\"");
}

TEST_F(AnswerTest, RefusedBatchLeavesNothingBehind) {
  mustSave({item(q[0], 1, "1")});
  // The third item names the other exam's question, so the whole batch is refused. The two valid
  // items before it are not logged either, and the counter stays at 1.
  std::vector<Item> batch = {item(q[1], 2, "2"), item(q[2], 3, "3"), item(foreign, 4, "4")};
  auto r = save(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInvalidAnswers));
  EXPECT_EQ(r.error().text(), "jawaban tidak valid: soal " + std::to_string(foreign) + " bukan bagian dari ujian ini");
  EXPECT_EQ(logRows(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM answers"), 1);
  EXPECT_EQ(lastServerSeq(), 1);
  // The next good item still gets the next number: nothing was used up by the refused batch.
  EXPECT_EQ(serverSeqs(mustSave({item(q[1], 2, "2")})), (std::vector<int64_t>{2}));
}

TEST_F(AnswerTest, MalformedBatchesAreRefusedBeforeAnythingIsWritten) {
  // Builds n items spread over the three questions, with client numbers counting up from 1000, so
  // each item is valid on its own and only the count can fail.
  auto many = [&](size_t n) {
    std::vector<Item> v;
    for (size_t i = 0; i < n; ++i) v.push_back(item(q[i % 3], static_cast<int64_t>(1000 + i), "1"));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string error;  // "" = accepted
  };
  // The count rule allows 1 to 200 items: the empty batch and 201 items are refused, and exactly
  // 200 items pass.
  const std::string count = "jawaban tidak valid: jumlah jawaban harus 1–200";
  // Per-item errors name the question of the failing item, and every per-item case here uses q[0].
  const std::string soal = "jawaban tidak valid: soal " + std::to_string(q[0]);
  // The size limit counts the whole JSON text of a value. 32767 letters plus two quotes is 32769
  // bytes and is refused; 32766 letters plus two quotes is exactly 32768 bytes and is accepted.
  const Case cases[] = {
      {"empty", {}, count},
      {"201", many(201), count},
      {"zero client_seq", {item(q[0], 0)}, soal},
      {"negative client_seq", {item(q[0], -1)}, soal},
      {"empty value", {item(q[0], 1, "")}, soal},
      {"invalid JSON", {item(q[0], 1, "{\"a\":")}, soal},
      {"trailing bytes", {item(q[0], 1, "1 2")}, soal},
      {"value over 32768 bytes", {item(q[0], 1, "\"" + std::string(32767, 'a') + "\"")}, soal},
      {"value of 32768 bytes", {item(q[0], 1, "\"" + std::string(32766, 'a') + "\"")}, ""},
      {"200", many(200), ""},
  };
  for (const auto& c : cases) {
    const int64_t before = logRows();
    // An attempt id that does not exist: validation must come first.
    auto refused = Save(*db_, studentId, 1, attemptId + 1000, c.items, Start);
    auto r = save(c.items);
    // For an accepted batch the unknown attempt is the only fault left, so the call with the bogus
    // id must report ErrAttemptNotFound. For a malformed batch that same call must report the
    // batch error, proving validation runs before the attempt lookup.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(logRows(), before + static_cast<int64_t>(c.items.size())) << c.name;
      EXPECT_TRUE(Is(refused.error(), ErrAttemptNotFound)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      EXPECT_EQ(refused.error().text(), c.error) << c.name;
      EXPECT_EQ(logRows(), before) << c.name;
    }
  }
}

TEST_F(AnswerTest, LateBoundaryFollowsTheToleranceSetting) {
  struct Case {
    const char* setting;  // nullptr = no row
    int64_t after;        // ms after ends_at
    bool late;
  };
  // Each case sits exactly on its boundary or one ms past it. With no row the boundary is 200000
  // ms after ends_at, and "30" and "0" move it to 30000 and 0 ms. "abc" and "1.5" are still on
  // time at 200000 ms, and "-5" is late at 200001 ms.
  const Case cases[] = {
      {nullptr, 200'000, false}, {nullptr, 200'001, true}, {"30", 30'000, false}, {"30", 30'001, true},
      {"0", 0, false},           {"0", 1, true},           {"abc", 200'000, false}, {"-5", 200'001, true},
      {"1.5", 200'000, false},
  };
  // seq grows by one per case, so each case's item carries the highest client number yet for q[0].
  int64_t seq = 0;
  for (const auto& c : cases) {
    exec("DELETE FROM app_settings WHERE key = 'late_tolerance_seconds'");
    if (c.setting != nullptr) exec("INSERT INTO app_settings (key, value) VALUES ('late_tolerance_seconds', ?)", c.setting);
    ++seq;
    const SaveResult r = mustSave({item(q[0], seq, std::to_string(seq))}, endsAt + c.after);
    ASSERT_EQ(r.acks.size(), 1u);
    EXPECT_EQ(r.acks[0].serverSeq, seq);
    EXPECT_EQ(count("SELECT late FROM answer_log WHERE client_seq = " + std::to_string(seq)), c.late ? 1 : 0)
        << (c.setting ? c.setting : "none") << " +" << c.after;
    // Being the highest, the item becomes official unless it is late. A late item leaves the
    // official answer at the last on-time case's value.
    const bool isOfficial = official(q[0]) == std::to_string(seq) + ":" + std::to_string(seq);
    EXPECT_EQ(isOfficial, !c.late) << (c.setting ? c.setting : "none") << " +" << c.after;
  }
}

TEST_F(AnswerTest, ClosedAttemptOrLockedGradesLogButDoNotChangeOfficial) {
  mustSave({item(q[0], 1, "1")});
  struct Case {
    const char* name;
    const char* setup;
    const char* undo;
  };
  // Each case is undone before the next, so only one condition holds at a time. The item is still
  // acknowledged with the next server number, but the official answer stays "1:1" from the first
  // save.
  const Case cases[] = {
      {"finished", "UPDATE attempts SET status = 'finished'", "UPDATE attempts SET status = 'in_progress'"},
      {"timed out", "UPDATE attempts SET status = 'timed_out'", "UPDATE attempts SET status = 'in_progress'"},
      {"grades locked", "UPDATE exams SET grades_locked_at = 1", "UPDATE exams SET grades_locked_at = NULL"},
  };
  int64_t seq = 1;
  for (const auto& c : cases) {
    exec(c.setup);
    ++seq;
    const SaveResult r = mustSave({item(q[0], seq, "99")});
    EXPECT_EQ(serverSeqs(r), (std::vector<int64_t>{seq})) << c.name;
    EXPECT_FALSE(r.moved);
    EXPECT_EQ(official(q[0]), "1:1") << c.name;
    // In all three cases the log row is marked late, even though the time is only a minute after
    // Start.
    EXPECT_EQ(count("SELECT late FROM answer_log WHERE client_seq = " + std::to_string(seq)), 1) << c.name;
    exec(c.undo);
  }
}

TEST_F(AnswerTest, MovedDeviceFilesPendingMergesOnce) {
  // With the student at session version 2 and saves sent as version 1, the device counts as moved:
  // its items go to pending_merges and not into the log.
  exec("UPDATE students SET session_version = 2");
  const std::vector<Item> batch = {item(q[0], 1, "1"), item(q[1], 2, "\"b\"", true)};
  for (int i = 0; i < 2; ++i) {
    // Save notices the move itself (the student was reset after authentication).
    const SaveResult r = mustSave(batch, Start + 60'000, 1);
    EXPECT_TRUE(r.moved);
    // Server number 0 marks an item that was filed for merging rather than logged.
    EXPECT_EQ(serverSeqs(r), (std::vector<int64_t>{0, 0}));
  }
  // This is a third filing of the same batch. The count of two pending rows below shows that each
  // item was filed only once across all three calls.
  auto direct = SaveForMerge(*db_, studentId, 1, attemptId, batch, Start + 70'000);
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(direct->moved);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges WHERE decision IS NULL AND late = 0 AND session_version = 1"),
            2);
  // The flagged mark of item 2 is carried into its pending row.
  EXPECT_EQ(count("SELECT flagged FROM pending_merges WHERE client_seq = 2"), 1);
  EXPECT_EQ(logRows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM answers"), 0);

  // Still refused whole when an item names another exam's question.
  auto bad = SaveForMerge(*db_, studentId, 1, attemptId, Items{item(q[2], 3), item(foreign, 4)}, Start);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrInvalidAnswers));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges"), 2);

  // Late and locked filings.
  exec("UPDATE exams SET grades_locked_at = 1");
  // endsAt + 200001 is one ms past the default tolerance, so the filing is late. With grades
  // locked it is stored already decided as 'abaikan' by 'sistem (nilai dikunci)', at the save
  // time.
  ASSERT_TRUE(SaveForMerge(*db_, studentId, 1, attemptId, Items{item(q[2], 5)}, endsAt + 200'001).has_value());
  EXPECT_EQ(count(R"(SELECT COUNT(*) FROM pending_merges WHERE client_seq = 5 AND late = 1 AND decision = 'abaikan'
                     AND decided_by = 'sistem (nilai dikunci)' AND decided_at = )" +
                  std::to_string(endsAt + 200'001)),
            1);
}

TEST_F(AnswerTest, OldDeviceResendOfLoggedItemsKeepsTheirNumbers) {
  // Logged under session 1, the acknowledgement lost, then the proctor reset the student.
  mustSave({item(q[0], 1, "\"a\""), item(q[1], 2, "\"b\"")});
  exec("UPDATE students SET session_version = 2");
  const std::vector<Item> resend = {item(q[0], 1, "\"a\""), item(q[1], 2, "\"b\""), item(q[2], 3, "\"c\"")};
  for (int i = 0; i < 2; ++i) {
    const SaveResult r = mustSave(resend, Start + 60'000, 1);
    EXPECT_TRUE(r.moved) << "moved must not be read off the acks";
    // Items already logged under session 1 keep their server numbers 1 and 2. Only the unlogged
    // third gets 0, which is why exactly one pending row with client_seq 3 exists.
    EXPECT_EQ(serverSeqs(r), (std::vector<int64_t>{1, 2, 0}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges"), 1);
  EXPECT_EQ(count("SELECT client_seq FROM pending_merges"), 3);
  EXPECT_EQ(logRows(), 2);

  // The new device goes on from the highest logged number; an item it logged under session 2 is no
  // old-device item of session 1, so the old device's item with that number is still filed.
  EXPECT_EQ(serverSeqs(mustSave({item(q[2], 7, "\"c\"")}, Start + 80'000, 2)), (std::vector<int64_t>{3}));
  auto r = SaveForMerge(*db_, studentId, 1, attemptId, Items{item(q[2], 7, "\"c\"")}, Start + 90'000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(serverSeqs(*r), (std::vector<int64_t>{0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges"), 2);
}

TEST_F(AnswerTest, AnotherStudentsAttemptIsNotFound) {
  const int64_t otherStudent = addStudent("0002");
  // The first id is a real attempt of studentId, and the second does not exist. Both must answer
  // with the same ErrAttemptNotFound on every entry point, so another student's attempt looks
  // exactly like a missing one.
  for (int64_t id : {attemptId, attemptId + 99}) {
    auto s = Save(*db_, otherStudent, 1, id, Items{item(q[0], 1)}, Start);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrAttemptNotFound));
    auto m = SaveForMerge(*db_, otherStudent, 1, id, Items{item(q[0], 1)}, Start);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(Is(m.error(), ErrAttemptNotFound));
    auto f = ForAttempt(*db_, otherStudent, id);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(Is(f.error(), ErrAttemptNotFound));
  }
  EXPECT_EQ(logRows(), 0);
}

TEST_F(AnswerTest, ReadBackGivesOfficialAnswersAndHighestLoggedNumber) {
  // Before any save the read-back holds no answers and last_client_seq 0.
  auto fresh = ForAttempt(*db_, studentId, attemptId);
  ASSERT_TRUE(fresh.has_value());
  JsonWriter w;
  fresh->WriteJSON(w);
  EXPECT_EQ(w.str(), R"({"answers":[],"last_client_seq":0})");

  // Values keep the device's own JSON text, spacing and "1.50" included. q[1] comes first in the
  // batch and so gets server_seq 1.
  mustSave({item(q[1], 4, "[ 3, 1.50 ]", true), item(q[0], 2, "null")});
  exec("UPDATE attempts SET status = 'finished'");
  // The attempt is finished, so client item 9 is logged late. It raises last_client_seq to 9 while
  // q[0]'s official answer stays client 2 with value null.
  mustSave({item(q[0], 9, "\"telat\"")});
  auto saved = ForAttempt(*db_, studentId, attemptId);
  ASSERT_TRUE(saved.has_value());
  JsonWriter j;
  saved->WriteJSON(j);
  // By question id, values exactly as sent; the late item counts for last_client_seq only.
  EXPECT_EQ(j.str(), "{\"answers\":[{\"question_id\":" + std::to_string(q[0]) +
                         ",\"value\":null,\"flagged\":false,\"client_seq\":2,\"server_seq\":2},"
                         "{\"question_id\":" +
                         std::to_string(q[1]) +
                         ",\"value\":[ 3, 1.50 ],\"flagged\":true,\"client_seq\":4,\"server_seq\":1}],"
                         "\"last_client_seq\":9}");
}

TEST(DecodeBatch, KeepsEachValueAsTheDeviceSentIt) {
  // Here "Answers" and "CLIENT_SEQ" are matched regardless of case, "other" and the bytes after
  // the object are ignored, and a null flagged reads as false. Each value keeps its raw text,
  // escapes included.
  auto items = DecodeBatch(
      R"( {"Answers": [ {"question_id": 3, "value" : {"a" : [1.50, "x\"]}"]} , "CLIENT_SEQ":2, "flagged": true},
                         {"value":"\u00e9", "question_id":4, "client_seq":5, "flagged":null} ], "other": 1} trailing)");
  ASSERT_TRUE(items.has_value()) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].questionId, 3);
  EXPECT_EQ((*items)[0].value, R"({"a" : [1.50, "x\"]}"]})");
  EXPECT_EQ((*items)[0].clientSeq, 2);
  EXPECT_TRUE((*items)[0].flagged);
  EXPECT_EQ((*items)[1].value, R"("\u00e9")");
  EXPECT_FALSE((*items)[1].flagged);

  // With "Value" and "value" both present, the exactly named "value" is the one taken.
  auto exact = DecodeBatch(R"({"answers":[{"Value":1,"value":2,"client_seq":1}]})");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ((*exact)[0].value, "2");

  // The refused bodies are an empty body, a non-object, answers that is not an array, a non-object
  // item, a string question_id, a fractional client_seq, a non-boolean flagged and a cut-off
  // array.
  for (const char* bad : {"", "[]", "{\"answers\":{}}", "{\"answers\":[1]}", "{\"answers\":[{\"question_id\":\"1\"}]}",
                          "{\"answers\":[{\"client_seq\":1.5}]}", "{\"answers\":[{\"flagged\":1}]}", "{\"answers\":["}) {
    auto r = DecodeBatch(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidAnswers)) << bad;
  }
}

}  // namespace
}  // namespace tavi::answer
