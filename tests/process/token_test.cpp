// `tavi token` as a proctor runs it: a new token for a named room, which opens the room.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the program in workDir and returns its exit code and output.
testing::ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& workDir) {
  return testing::Run(program, std::move(args), workDir);
}

// Runs a statement on data/tavi.db under dir and fails the test on any reported error. It returns
// the query output, with rows ending in newlines and columns joined by "|", as the later
// comparisons expect.
std::string sql(const testing::TempDir& dir, const std::string& statement) {
  std::string error;
  std::string out = testing::Sqlite((dir / "data/tavi.db").string(), statement, &error);
  EXPECT_EQ(error, "");
  return out;
}

// The room name holds quotes, so the error shows it quoted with the inner quotes escaped, and
// nothing goes to stdout.
TEST(TokenCommand, OpensAnExistingRoomAndRefusesAMissingOne) {
  testing::TempDir dir;
  // A fresh data folder: the database is made, and the room is not there.
  auto missing = run(TAVI_BINARY, {"token", "-data", "data", "-room", "Lab \"1\""}, dir.str());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("gagal membuat token: ruang \"Lab \\\"1\\\"\" tidak ditemukan"));
  EXPECT_EQ(missing.out, "");

  sql(dir, "INSERT INTO rooms (name) VALUES ('Lab \"1\"')");
  // --data=data checks that the equals form is accepted like "-data data".
  auto ok = run(TAVI_BINARY, {"token", "--data=data", "-room", "Lab \"1\""}, dir.str());
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  // The token is six characters from capital letters without I, L and O, plus the digits 2 to 9.
  EXPECT_THAT(ok.out, MatchesRegex("Token Lab \"1\": [ABCDEFGHJKMNPQRSTUVWXYZ2-9]{6}\n"));
  // The output ends with the six-character token and a newline, so the token starts seven
  // characters from the end.
  const std::string token = ok.out.substr(ok.out.size() - 7, 6);
  // Issuing the token opens the room, and opened_at and token_rotated_at are set to the same
  // value.
  EXPECT_EQ(sql(dir, "SELECT token, opened_at IS NOT NULL, opened_at = token_rotated_at FROM rooms"),
            token + "|1|1\n");

  // The default room is "Ruang 1".
  auto byDefault = run(TAVI_BINARY, {"token", "-data", "data"}, dir.str());
  EXPECT_EQ(byDefault.exitCode, 1);
  EXPECT_THAT(byDefault.err, HasSubstr("ruang \"Ruang 1\" tidak ditemukan"));
}


// The server's job loop rotates due tokens and closes rooms whose last session has ended, and
// says so in its log.
TEST(RoomJobs, RunInTheServer) {
  testing::TempDir dir;
  run(TAVI_BINARY, {"token", "-data", "data"}, dir.str());  // makes the database
  // Room A opened a minute ago with rotation time 0 and a 15-minute interval, so its rotation is
  // overdue. Room B opened at 1000, and the only session ended at 2000, long before now, so the
  // job closes it.
  sql(dir, R"(
    INSERT INTO rooms (name, token, opened_at, token_rotated_at, token_interval_minutes)
      VALUES ('A', 'AAAAAA', CAST(strftime('%s', 'now') AS INTEGER) * 1000 - 60000, 0, 15),
             ('B', 'BBBBBB', 1000, 1000, 0);
    INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (1, 'U', 'M', 60, 0);
    INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (1, 'S', 1500, 2000);)");

  testing::Process server;
  testing::ProcessOptions o;
  o.program = TAVI_BINARY;
  o.args = {"-addr", "127.0.0.1:" + std::to_string(testing::FreePort()), "-data", "data"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.workDir = dir.str();
  std::string error;
  ASSERT_TRUE(server.Start(o, &error)) << error;
  // Both log lines are awaited before the signal, so each job has run at least once.
  EXPECT_TRUE(server.WaitForOutput(" token 1 ruang dirotasi otomatis\n", std::chrono::seconds(60))) << server.Stderr();
  EXPECT_TRUE(server.WaitForOutput(" 1 ruang ditutup otomatis (sesi terakhir hari ini sudah berakhir)\n",
                                   std::chrono::seconds(60)))
      << server.Stderr();
  server.Signal(SIGTERM);
  auto r = server.Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // After the jobs, A has a new six-character token and stays open. B has lost its token and
  // opened_at, and the only audit entry is the system closing B.
  const std::string rooms = sql(dir, "SELECT name, IFNULL(token, '-'), opened_at IS NULL FROM rooms ORDER BY name");
  EXPECT_THAT(rooms, MatchesRegex("A\\|[A-Z2-9]{6}\\|0\nB\\|-\\|1\n"));
  EXPECT_THAT(rooms, ::testing::Not(HasSubstr("AAAAAA")));
  EXPECT_EQ(sql(dir, "SELECT actor || ' ' || action || ' ' || target FROM audit_log"), "sistem ruang.tutup B\n");
}

}  // namespace
}  // namespace tavi
