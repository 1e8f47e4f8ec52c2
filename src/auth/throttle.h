// Throttling of failed logins. Failures are counted per pair of login name and client address:
// participant numbers are printed and sequential, so counting per account alone would let one
// student lock a classmate out, and a whole school may reach the server through one public
// address, so counting per address alone would lock out the school. The name is the one the
// login looks up (after the login's own normalisation), whether or not such an account exists:
// the throttle answers the same for every name and so never tells which accounts exist.
//
// Five failures of a pair within five minutes make the pair wait 30 seconds, and every further
// failure doubles the wait up to a cap (a minute for students, who must get into their exam, five
// minutes for staff). The check comes before the password is compared, so a refused attempt costs
// no bcrypt. Nothing is locked for good: a pair is forgotten five minutes after its last failure
// or after the end of its wait, whichever is later, and a successful login forgets it at once.
//
// One address that fails many different names is guessing names, not mistyping a password: with a
// limit of names set (staff logins, whose names nobody prints and whose password checks cost the
// most), an address whose failures within five minutes cover that many different names waits
// for every name, with the same waits as a pair. A name counts alike whether or not its account
// exists, so the answers tell nothing about which names are real. Student logins have no such
// limit: a school behind one address mistypes many printed participant numbers at the start of
// an exam.
//
// State is in memory only and bounded: at most a fixed number of pairs, dropping expired pairs
// first and then the pairs touched longest ago, and as many addresses. Every operation takes the
// current time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavi::auth {

inline constexpr int LoginFailuresBeforeWait = 5;
inline constexpr int64_t LoginFailureWindowMillis = 5 * 60'000;
inline constexpr int64_t LoginFirstWaitMillis = 30'000;
inline constexpr int64_t StudentLoginMaxWaitMillis = 60'000;
inline constexpr int64_t StaffLoginMaxWaitMillis = 5 * 60'000;
inline constexpr size_t LoginThrottleMaxPairs = 100'000;
// Different names an address may fail on staff logins within the window before it waits.
inline constexpr int StaffNamesPerAddress = 10;

// The host part of a peer address: "10.0.0.7" of "10.0.0.7:51234", "::1" of "[::1]:51234"; an
// address without a port is returned as it is.
std::string_view ClientHost(std::string_view remoteAddr);

class LoginThrottle {
 public:
  // One login attempt of a pair, begun by Begin. An allowed attempt is "in flight" until it
  // ends by Failed or Succeeded; one that ends neither way (a database error, an open session
  // elsewhere) is abandoned when it is destroyed and counts as nothing.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // Whether the password may be checked now.
    bool Allowed() const { return waitSeconds_ == 0; }
    // The seconds to wait before the pair may try again (0 when allowed).
    int64_t WaitSeconds() const { return waitSeconds_; }

    // The password (or the account name) was wrong: one more failure of the pair.
    void Failed(int64_t now);
    // The login succeeded: the pair is forgotten.
    void Succeeded(int64_t now);

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string name, std::string host, int64_t waitSeconds)
        : owner_(owner), name_(std::move(name)), host_(std::move(host)), waitSeconds_(waitSeconds) {}

    LoginThrottle* owner_;  // null once ended, or when refused (nothing to end)
    std::string name_;
    std::string host_;
    int64_t waitSeconds_;
  };

  // `maxWaitMillis` caps the doubling wait; `maxPairs` bounds the memory; `namesPerHost` (0: no
  // limit) is how many different names one address may fail before it waits for all of them.
  explicit LoginThrottle(int64_t maxWaitMillis, size_t maxPairs = LoginThrottleMaxPairs, int namesPerHost = 0);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Starts an attempt of login name `name` from client `host`. Refused while the pair waits, and
  // also while attempts already in flight could bring the pair to its limit: a burst of parallel
  // requests must not get more guesses checked than one request after the other would.
  Attempt Begin(std::string_view name, std::string_view host, int64_t now);

  // Forgets every pair of login name `name`, from any address: an administrator gave the
  // account a new password, or a proctor moved the student to another device.
  void ClearAccount(std::string_view name, int64_t now);

  // The number of pairs held.
  size_t Size() const;

 private:
  struct Pair {
    std::string name;
    std::string host;
    int failures = 0;
    int inFlight = 0;
    int64_t lastFailure = 0;
    int64_t waitUntil = 0;  // 0 = no wait
  };
  using Order = std::list<Pair>;  // least recently touched first

  // The failures of one address across names (only with a limit of names).
  struct Host {
    std::vector<std::string> names;  // different names failed in the window, at most the limit
    int failures = 0;                // failures since the limit was reached
    int inFlight = 0;
    int64_t lastFailure = 0;
    int64_t waitUntil = 0;
  };
  // The wait of an address before an attempt (0: none); always 0 without a limit of names.
  int64_t hostWaitLocked(const std::string& host, int64_t now);
  // The count of an address, made when missing; null without a limit, or when the table is full.
  Host* trackHostLocked(const std::string& host, int64_t now);
  void hostEndedLocked(const std::string& host, const std::string* failedName, int64_t now);

  void failed(const std::string& name, const std::string& host, int64_t now);
  void succeeded(const std::string& name, const std::string& host, int64_t now);
  void abandoned(const std::string& name, const std::string& host);

  bool expired(const Pair& p, int64_t now) const;
  Order::iterator find(const std::string& name, const std::string& host);
  Order::iterator insert(const std::string& name, const std::string& host, int64_t now);
  void erase(Order::iterator it);
  void dropExpired(int64_t now);
  int64_t waitMillisAfter(int failures) const;

  const int64_t maxWaitMillis_;
  const size_t maxPairs_;
  const int namesPerHost_;
  mutable std::mutex mu_;
  Order order_;
  // Login name -> client host -> its pair, so that clearing an account touches only its own pairs.
  std::unordered_map<std::string, std::unordered_map<std::string, Order::iterator>> byName_;
  std::unordered_map<std::string, Host> hosts_;
};

}  // namespace tavi::auth
