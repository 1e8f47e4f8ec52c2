// A power cut in the middle of an exam: fifty students keep changing answers, numbering and
// retrying them as the student app does, while the server is killed with SIGKILL three times and
// started again on the same data folder. Afterwards every item the server acknowledged must be in
// answer_log with the number it was acknowledged with, every official answer must carry the
// highest client number (and the value) its device sent, the server numbers of every attempt must
// run without gaps, every student must have a receipt, and the database must pass its integrity
// check. Meanwhile latecomers log in and start while the kills happen: every login the server
// acknowledged must still have its session, every start it acknowledged its attempt, and no
// attempt may be kept without the audit row of its start (or the other way round). The full
// scenario (two thousand students, a kill every 20 s) is bench/exam_day.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "school.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

using namespace tavi::bench;


// A student who arrives during the kills: logs in and starts, retrying through refused
// connections and 503s, and remembers what the server acknowledged. A login answered 409 was
// committed by a server that died before it could reply: never acknowledged, so the latecomer
// just stops there.
struct Latecomer {
  std::string no;
  std::string token;    // the acknowledged login, "" if none
  int64_t attempt = 0;  // the acknowledged start, 0 if none
  int failures = 0;     // requests that found the server down or busy

  void Arrive(int port, int index, Proctor& proctor, const std::atomic<bool>& stop) {
    HttpClient c(port);
    c.SetTimeout(std::chrono::seconds(10));
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.20.%d.%d", index / 250, index % 250 + 1);
    c.SetSourceAddress(ip);
    const HeaderList plain{{"Content-Type", "application/json"}};
    const std::string login = std::string(R"({"participant_no":")") + no + R"(","password":")" + kPassword + R"("})";
    while (!stop && token.empty()) {
      auto r = c.Post("/api/student/login", login, plain);
      if (r.status == 200) {
        token = boost::json::value_to<std::string>(boost::json::parse(r.body).at("token"));
      } else if (r.status == 409) {
        return;
      } else {
        ++failures;
        c.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    const HeaderList auth{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    std::string room;
    while (!stop && attempt == 0) {
      if (room.empty()) {
        auto r = c.Get("/api/student/exam", auth);
        if (r.status == 200) room = boost::json::value_to<std::string>(boost::json::parse(r.body).at("exam").at("room_name"));
      } else {
        auto r = c.Post("/api/student/attempt/start",
                        R"({"exam_id":1,"token":")" + proctor.TokenOf(room) + R"("})", auth);
        if (r.status == 200) {
          attempt = boost::json::parse(r.body).at("attempt").at("id").as_int64();
          break;
        }
        if (r.status == 403) proctor.Refresh();  // the token rotated
      }
      if (room.empty() || attempt == 0) {
        ++failures;
        c.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }
};

TEST(PowerCut, AcknowledgedAnswersSurviveThreeKills) {
  constexpr int kStudents = 50;
  constexpr int kLate = 40;
  testing::TempDir dir;
  const std::string data = (dir / "data").string();
  ServerProc server(ServerSetup{TAVI_BINARY, data, testing::FreePort(), "", ""});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  SeedOptions seed;
  seed.students = kStudents + kLate;
  seed.perRoom = 25;
  seed.images = 2;
  ASSERT_TRUE(Seed(data, seed, &error)) << error;
  Proctor proctor(server.Port());
  ASSERT_TRUE(proctor.OpenRooms(&error)) << error;

  // The app's timings; only the students are quicker than in a real exam (a change every
  // 0.5–1.5 s instead of 20–40 s), and one response in twenty is lost on the way back.
  School school;
  school.port = server.Port();
  school.proctor = &proctor;
  school.how.changeMin = 500;
  school.how.changeMax = 1500;
  school.how.lostResponse = 0.05;
  school.how.dropoutPerMinute = 0;

  std::atomic<int> arrived{0}, opened{0}, finished{0};
  std::vector<std::unique_ptr<Student>> students;
  std::vector<SmallThread> threads;
  // A failed assertion leaves early: the students stop before their threads are joined.
  struct StopOnExit {
    School& school;
    ~StopOnExit() { school.abort = true; }
  } stopOnExit{school};
  for (int i = 0; i < kStudents; ++i) {
    students.push_back(std::make_unique<Student>(school, i, 1000003ull * static_cast<uint64_t>(i) + 17));
    Student* s = students.back().get();
    threads.emplace_back([&, s, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
      const bool ok = s->Arrive();
      ++arrived;
      if (ok) ++opened;
      if (ok && s->WorkAndFinish()) ++finished;
    });
  }
  const auto arrivalDeadline = Clock::now() + std::chrono::seconds(90);
  while (arrived < kStudents && Clock::now() < arrivalDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(opened.load(), kStudents) << school.metrics.FirstUnexpected();

  // The latecomers arrive one every 0.4 s across the three kills.
  std::vector<Latecomer> late(kLate);
  std::atomic<bool> lateStop{false};
  std::vector<SmallThread> lateThreads;
  struct StopLate {
    std::atomic<bool>& stop;
    ~StopLate() { stop = true; }
  } stopLate{lateStop};
  for (int i = 0; i < kLate; ++i) {
    late[i].no = ParticipantNo(kStudents + i);
    lateThreads.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400 * i));
      late[i].Arrive(server.Port(), i, proctor, lateStop);
    });
  }

  for (int kill = 0; kill < 3; ++kill) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    server.Kill();
    ASSERT_TRUE(server.Start(&error)) << "restart " << kill + 1 << ": " << error;
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    auto arrived = [&] {
      for (const auto& l : late) {
        if (l.attempt == 0) return false;
      }
      return true;
    };
    while (Clock::now() < deadline && !arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lateStop = true;
    for (auto& t : lateThreads) t.Join();
  }

  // Everybody finishes: pending answers first, then the finish with the last number, retried.
  school.finishNow = true;
  std::thread watchdog([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (finished + (kStudents - opened) < kStudents && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    school.abort = true;
  });
  for (auto& t : threads) t.Join();
  watchdog.join();
  EXPECT_EQ(finished.load(), kStudents) << school.metrics.FirstUnexpected();
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();

  const auto routes = school.metrics.Snapshot();
  // The kills were felt: requests failed and were retried.
  EXPECT_GT(routes[RAnswers].failed + routes[RHeartbeat].failed, 0);
  EXPECT_EQ(school.metrics.UnexpectedCount(), 0) << school.metrics.FirstUnexpected();

  const Durability d = CheckDurability(data + "/tavi.db", students);
  EXPECT_GT(d.ackedItems, 200) << "too little traffic to say anything";
  EXPECT_EQ(d.lost, 0) << d.firstProblem;
  EXPECT_EQ(d.officialWrong, 0) << d.firstProblem;
  EXPECT_EQ(d.seqGaps, 0) << d.firstProblem;
  EXPECT_EQ(d.receipts, kStudents);
  EXPECT_EQ(d.integrity, "ok");

  // What the latecomers were told is what the database kept, whole.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/tavi.db").c_str(), &db), SQLITE_OK);
  // The one integer `sql` answers with the texts bound to ?1, ?2; -1 for no row.
  auto number = [&](const char* sql, const std::string& a, const std::string& b = "") {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, b.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  int logins = 0, starts = 0, failures = 0;
  for (const auto& l : late) {
    SCOPED_TRACE(l.no);
    failures += l.failures;
    if (l.token.empty()) continue;
    ++logins;
    EXPECT_EQ(number(R"(SELECT COUNT(*) FROM student_sessions ss JOIN students s ON s.id = ss.student_id
                        WHERE s.participant_no = ?1 AND ss.token_hash = ?2 AND ss.revoked_at IS NULL)",
                     l.no, Sha256Hex(l.token)),
              1)
        << "acknowledged login lost";
    if (l.attempt == 0) continue;
    ++starts;
    EXPECT_EQ(number(R"(SELECT COUNT(*) FROM attempts a JOIN students s ON s.id = a.student_id
                        WHERE s.participant_no = ?1 AND a.id = ?2)",
                     l.no, std::to_string(l.attempt)),
              1)
        << "acknowledged start lost";
  }
  // A start is its attempt and its audit row: never one without the other, for anybody.
  EXPECT_EQ(number(R"(SELECT COUNT(*) FROM attempts a JOIN students s ON s.id = a.student_id
                      WHERE (SELECT COUNT(*) FROM audit_log l
                             WHERE l.action = 'siswa.mulai_ujian' AND l.target = s.participant_no) != 1)",
                   ""),
            0);
  EXPECT_EQ(number(R"(SELECT COUNT(*) FROM audit_log l WHERE l.action = 'siswa.mulai_ujian' AND NOT EXISTS
                      (SELECT 1 FROM attempts a JOIN students s ON s.id = a.student_id
                       WHERE s.participant_no = l.target))",
                   ""),
            0);
  sqlite3_close(db);
  EXPECT_GT(failures, 0) << "the kills missed the arrivals";
  EXPECT_GE(starts, kLate / 2) << logins << " acknowledged logins";
}

}  // namespace
}  // namespace tavi
