// A power cut in the middle of an exam: fifty students keep changing answers, numbering and
// retrying them as the student app does, while the server is killed with SIGKILL three times and
// started again on the same data folder. Afterwards every item the server acknowledged must be in
// answer_log with the number it was acknowledged with, every official answer must carry the
// highest client number (and the value) its device sent, the server numbers of every attempt must
// run without gaps, every student must have a receipt, and the database must pass its integrity
// check. The full scenario (two thousand students, a kill every 20 s) is bench/exam_day.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "school.h"
#include "support/temp_dir.h"

namespace tavi {
namespace {

using namespace tavi::bench;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PowerCut, AcknowledgedAnswersSurviveThreeKills) {
  constexpr int kStudents = 50;
  testing::TempDir dir;
  const std::string data = (dir / "data").string();
  ServerProc server(ServerSetup{TAVI_BINARY, data, freePort(), ""});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  SeedOptions seed;
  seed.students = kStudents;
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

  for (int kill = 0; kill < 3; ++kill) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    server.Kill();
    ASSERT_TRUE(server.Start(&error)) << "restart " << kill + 1 << ": " << error;
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));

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
}

}  // namespace
}  // namespace tavi
