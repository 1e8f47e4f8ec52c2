/*
 * Checks how systemd unit text is built. SystemdWord quotes one path or argument for a unit file
 * and refuses words that could break a line. UnitText assembles the whole unit, which is then
 * given to systemd-analyze verify when that tool is installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "system/service.h"

namespace tavi::system {
namespace {

TEST(SystemdUnit, WordsAreQuotedForSystemd) {
  // Every word is wrapped in double quotes: % doubles to %%, $ to $$, and a double quote or
  // backslash gets a backslash in front. This way systemd neither expands specifiers or variables
  // nor ends the word early.
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"/opt/tavi/tavi", "\"/opt/tavi/tavi\""},
      {"/srv/ujian sekolah/data", "\"/srv/ujian sekolah/data\""},
      {"/data/100%", "\"/data/100%%\""},
      {"/data/$HOME", "\"/data/$$HOME\""},
      {"/data/\"kutip\"", "\"/data/\\\"kutip\\\"\""},
      {"C:\\data", "\"C:\\\\data\""},
  };
  for (const auto& c : cases) {
    auto q = SystemdWord(c.word);
    ASSERT_TRUE(q.has_value()) << c.word;
    EXPECT_EQ(*q, c.quoted);
  }
  // A newline would start a new directive in the unit, so it and other control bytes are refused
  // rather than quoted.
  EXPECT_FALSE(SystemdWord("/data\nExecStartPre=/bin/rm").has_value());
  EXPECT_FALSE(SystemdWord(std::string("/data\x01", 6)).has_value());
  // UnitText fails when its working directory argument holds a newline.
  EXPECT_FALSE(UnitText("/opt/tavi", {}, "/opt\n[Service]").has_value());
}

TEST(SystemdUnit, TheUnitPassesSystemdsOwnCheck) {
  testing::TempDir dir;
  // The program name holds a space and a %, so ExecStart below must show both the quoting and the
  // %% escape.
  const std::string program = (dir / "tavi 100%").string();
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto unit = UnitText(program, {"-addr", ":8080", "-data", "/srv/data $x"}, dir.str());
  ASSERT_TRUE(unit.has_value());
  for (const char* line : {"After=network-online.target\n", "Restart=on-failure\n", "LimitNOFILE=65536\n",
                           "NoNewPrivileges=true\n", "PrivateTmp=true\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line;
  }
  EXPECT_NE(unit->find("ExecStart=\"" + dir.str() + "/tavi 100%%\" \"-addr\" \":8080\" \"-data\" \"/srv/data $$x\"\n"),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("WorkingDirectory=" + dir.str() + "\n"), std::string::npos);
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  std::ofstream(dir / "tavi.service") << *unit;
  const auto r = testing::Run("/usr/bin/systemd-analyze", {"verify", (dir / "tavi.service").string()}, dir.str(), "",
                              {"SYSTEMD_LOG_LEVEL=err"});
  const std::string out = r.out + r.err;
  EXPECT_EQ(r.exitCode, 0) << out;
  // Beyond a zero exit code, no message may name the unit file.
  EXPECT_EQ(out.find("tavi.service"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavi::system
