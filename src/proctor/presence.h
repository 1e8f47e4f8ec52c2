// Presence: when each student's browser was last heard from and how many answers it still holds
// unsent. Fed by every authenticated student request (Seen) and the periodic heartbeat. Kept in
// memory only: a restart forgets everyone, and entries are never removed (a school has at most a
// few thousand students).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tavi::proctor {

struct Beat {
  int64_t at = 0;       // Unix ms of the last contact; 0 = never
  int64_t pending = 0;  // answers the browser reported as not yet acknowledged
};

// A student is online when heard from within the last 90 seconds.
inline constexpr int64_t OnlineWindowMillis = 90'000;

inline bool IsOnline(const Beat& b, int64_t now) { return b.at > 0 && now - b.at <= OnlineWindowMillis; }

class Presence {
 public:
  // Records contact now; keeps the pending count.
  void Seen(int64_t studentId, int64_t now) {
    std::lock_guard lock(mu_);
    beats_[studentId].at = now;
  }
  // Records contact now with the browser's count of unsent answers (negative counts as 0).
  void Heartbeat(int64_t studentId, int64_t pending, int64_t now) {
    std::lock_guard lock(mu_);
    auto& b = beats_[studentId];
    b.at = now;
    b.pending = pending < 0 ? 0 : pending;
  }
  // A copy of the map, taken under the lock.
  std::unordered_map<int64_t, Beat> Snapshot() const {
    std::lock_guard lock(mu_);
    return beats_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, Beat> beats_;
};

}  // namespace tavi::proctor
