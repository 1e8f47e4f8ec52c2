// What the handlers of every area share for the life of the process: the database, the clock,
// the data folder, the presence of students, the login throttles, the answer-save timings and the
// live room summary. The Server owns one; each handler gets it as its first argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "answer/stats.h"
#include "auth/throttle.h"
#include "db/db.h"
#include "proctor/monitor.h"
#include "proctor/presence.h"

namespace tavi::server {

// Marks a request that comes from a device whose session a proctor moved to another device (the
// student wrapper sets it on the routes that let such a device through).
struct MovedMark {
  bool moved = false;
};

struct Context {
  Context(db::DB& database, std::string dataFolder, std::function<int64_t()> clockFn)
      : db(database), dataDir(std::move(dataFolder)), mediaDir(dataDir + "/media"), clock(std::move(clockFn)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The current Unix time in milliseconds (tests pass their own clock).
  int64_t now() const { return clock(); }

  db::DB& db;
  const std::string dataDir;
  const std::string mediaDir;
  const std::function<int64_t()> clock;
  proctor::Presence presence;
  // Failed student logins per participant number and address. Whatever gives a student a fresh
  // start (a password reset, a proctor moving the student to another device) clears the account.
  auth::LoginThrottle studentThrottle{auth::StudentLoginMaxWaitMillis};
  auth::LoginThrottle staffThrottle{auth::StaffLoginMaxWaitMillis, auth::LoginThrottleMaxPairs,
                                    auth::StaffNamesPerAddress};
  // Timings of successful answer saves over the last minute, for the health page; guarded by its
  // own mutex.
  answer::SaveStats saveStats;
  // The last live summary; the event streams push every liveInterval.
  proctor::LiveCache live;
  std::chrono::milliseconds liveInterval{3000};
};

}  // namespace tavi::server
