#include "auth/throttle.h"

#include <algorithm>
#include <utility>

namespace tavi::auth {

namespace {

// Longer names and hosts are cut to this many bytes for the key. No account name comes near it,
// and a 64 KiB "name" in a login body must not become 64 KiB of memory per pair.
constexpr size_t maxKeyBytes = 64;

std::string keyPart(std::string_view s) { return std::string(s.substr(0, maxKeyBytes)); }

int64_t ceilSeconds(int64_t millis) { return (millis + 999) / 1000; }

}  // namespace

std::string_view ClientHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const size_t close = remoteAddr.find(']');
    if (close != std::string_view::npos) return remoteAddr.substr(1, close - 1);
    return remoteAddr;
  }
  const size_t colon = remoteAddr.find(':');
  // More than one colon without brackets is a bare IPv6 address, which has no port to strip.
  if (colon == std::string_view::npos || remoteAddr.find(':', colon + 1) != std::string_view::npos) {
    return remoteAddr;
  }
  return remoteAddr.substr(0, colon);
}

// --- Attempt ---

LoginThrottle::Attempt::Attempt(Attempt&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      name_(std::move(o.name_)),
      host_(std::move(o.host_)),
      waitSeconds_(o.waitSeconds_) {}

LoginThrottle::Attempt::~Attempt() {
  if (owner_) owner_->abandoned(name_, host_);
}

void LoginThrottle::Attempt::Failed(int64_t now) {
  if (auto* o = std::exchange(owner_, nullptr)) o->failed(name_, host_, now);
}

void LoginThrottle::Attempt::Succeeded(int64_t now) {
  if (auto* o = std::exchange(owner_, nullptr)) o->succeeded(name_, host_, now);
}

// --- LoginThrottle ---

LoginThrottle::LoginThrottle(int64_t maxWaitMillis, size_t maxPairs, int namesPerHost)
    : maxWaitMillis_(std::max<int64_t>(maxWaitMillis, LoginFirstWaitMillis)),
      maxPairs_(std::max<size_t>(maxPairs, 1)),
      namesPerHost_(std::max(namesPerHost, 0)) {}

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view name, std::string_view host, int64_t now) {
  std::string n = keyPart(name), h = keyPart(host);
  std::lock_guard lock(mu_);
  if (const int64_t wait = hostWaitLocked(h, now); wait > 0) return Attempt(nullptr, std::move(n), std::move(h), wait);
  // Counted before the pair's own check; a refusal there gives it back.
  Host* counted = trackHostLocked(h, now);
  if (counted != nullptr) ++counted->inFlight;
  auto undoHost = [&] {
    if (counted == nullptr) return;
    --counted->inFlight;
    if (counted->inFlight == 0 && counted->names.empty()) hosts_.erase(h);
  };
  auto it = find(n, h);
  if (it != order_.end()) {
    Pair& p = *it;
    if (p.failures > 0 && expired(p, now)) {
      p.failures = 0;
      p.waitUntil = 0;
    }
    int64_t wait = 0;
    if (p.waitUntil > now) {
      // A clock set back must not stretch the wait beyond the cap.
      wait = ceilSeconds(std::min(p.waitUntil - now, maxWaitMillis_));
    } else if (p.failures >= LoginFailuresBeforeWait ? p.inFlight > 0
                                                     : p.failures + p.inFlight >= LoginFailuresBeforeWait) {
      // The attempts in flight may be the ones that reach the limit: one at a time from here.
      wait = 1;
    }
    if (wait > 0) {
      undoHost();
      return Attempt(nullptr, std::move(n), std::move(h), wait);
    }
    ++p.inFlight;
    order_.splice(order_.end(), order_, it);
  } else {
    insert(n, h, now)->inFlight = 1;
  }
  return Attempt(this, std::move(n), std::move(h), 0);
}

void LoginThrottle::ClearAccount(std::string_view name, int64_t now) {
  const std::string n = keyPart(name);
  std::lock_guard lock(mu_);
  if (auto found = byName_.find(n); found != byName_.end()) {
    for (auto& [host, it] : found->second) order_.erase(it);
    byName_.erase(found);
  }
  dropExpired(now);
}

size_t LoginThrottle::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void LoginThrottle::failed(const std::string& name, const std::string& host, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = find(name, host);
  if (it == order_.end()) {
    // Cleared or pushed out while the password was checked: the failure starts a new count.
    it = insert(name, host, now);
  } else {
    if (it->inFlight > 0) --it->inFlight;
    if (it->failures > 0 && expired(*it, now)) {
      it->failures = 0;
      it->waitUntil = 0;
    }
    order_.splice(order_.end(), order_, it);
  }
  Pair& p = *it;
  ++p.failures;
  p.lastFailure = now;
  if (p.failures >= LoginFailuresBeforeWait) p.waitUntil = now + waitMillisAfter(p.failures);
  hostEndedLocked(host, &name, now);
}

void LoginThrottle::succeeded(const std::string& name, const std::string& host, int64_t now) {
  std::lock_guard lock(mu_);
  if (auto it = find(name, host); it != order_.end()) erase(it);
  dropExpired(now);
  // A success says nothing about the other names tried from the address: its count stays.
  hostEndedLocked(host, nullptr, now);
}

void LoginThrottle::abandoned(const std::string& name, const std::string& host) {
  std::lock_guard lock(mu_);
  hostEndedLocked(host, nullptr, 0);
  auto it = find(name, host);
  if (it == order_.end()) return;
  if (it->inFlight > 0) --it->inFlight;
  if (it->inFlight == 0 && it->failures == 0) erase(it);
}

int64_t LoginThrottle::hostWaitLocked(const std::string& host, int64_t now) {
  if (namesPerHost_ == 0) return 0;
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return 0;
  Host& h = it->second;
  if (!h.names.empty() && now >= std::max(h.lastFailure, h.waitUntil) + LoginFailureWindowMillis) {
    h.names.clear();
    h.failures = 0;
    h.waitUntil = 0;
  }
  if (h.waitUntil > now) return ceilSeconds(std::min(h.waitUntil - now, maxWaitMillis_));
  // As for a pair, the attempts in flight may be the ones that reach the limit.
  const int names = static_cast<int>(h.names.size());
  if (names >= namesPerHost_ ? h.inFlight > 0 : names + h.inFlight >= namesPerHost_) return 1;
  return 0;
}

LoginThrottle::Host* LoginThrottle::trackHostLocked(const std::string& host, int64_t now) {
  if (namesPerHost_ == 0) return nullptr;
  if (auto it = hosts_.find(host); it != hosts_.end()) return &it->second;
  if (hosts_.size() >= maxPairs_) {
    std::erase_if(hosts_, [&](const auto& kv) {
      const Host& h = kv.second;
      return h.inFlight == 0 && now >= std::max(h.lastFailure, h.waitUntil) + LoginFailureWindowMillis;
    });
    // Still full: this address goes uncounted rather than anyone's count being lost.
    if (hosts_.size() >= maxPairs_) return nullptr;
  }
  return &hosts_.emplace(host, Host{}).first->second;
}

void LoginThrottle::hostEndedLocked(const std::string& host, const std::string* failedName, int64_t now) {
  if (namesPerHost_ == 0) return;
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    // Went uncounted when it began: its failure starts the count if there is room now.
    if (failedName == nullptr || trackHostLocked(host, now) == nullptr) return;
    it = hosts_.find(host);
  } else if (it->second.inFlight > 0) {
    --it->second.inFlight;
  }
  Host& h = it->second;
  if (failedName != nullptr) {
    if (!h.names.empty() && now >= std::max(h.lastFailure, h.waitUntil) + LoginFailureWindowMillis) {
      h.names.clear();
      h.failures = 0;
      h.waitUntil = 0;
    }
    if (static_cast<int>(h.names.size()) < namesPerHost_ &&
        std::find(h.names.begin(), h.names.end(), *failedName) == h.names.end()) {
      h.names.push_back(*failedName);
    }
    h.lastFailure = now;
    if (static_cast<int>(h.names.size()) >= namesPerHost_) {
      // The first wait is a pair's first, and every further failure doubles it up to the cap.
      ++h.failures;
      h.waitUntil = now + waitMillisAfter(LoginFailuresBeforeWait - 1 + h.failures);
    }
  }
  if (h.inFlight == 0 && h.names.empty()) hosts_.erase(it);
}

bool LoginThrottle::expired(const Pair& p, int64_t now) const {
  return now >= std::max(p.lastFailure, p.waitUntil) + LoginFailureWindowMillis;
}

LoginThrottle::Order::iterator LoginThrottle::find(const std::string& name, const std::string& host) {
  auto byHost = byName_.find(name);
  if (byHost == byName_.end()) return order_.end();
  auto it = byHost->second.find(host);
  return it == byHost->second.end() ? order_.end() : it->second;
}

LoginThrottle::Order::iterator LoginThrottle::insert(const std::string& name, const std::string& host, int64_t now) {
  dropExpired(now);
  while (order_.size() >= maxPairs_) erase(order_.begin());
  order_.push_back(Pair{name, host});
  auto it = std::prev(order_.end());
  byName_[name][host] = it;
  return it;
}

void LoginThrottle::erase(Order::iterator it) {
  auto byHost = byName_.find(it->name);
  if (byHost != byName_.end()) {
    byHost->second.erase(it->host);
    if (byHost->second.empty()) byName_.erase(byHost);
  }
  order_.erase(it);
}

void LoginThrottle::dropExpired(int64_t now) {
  // The list runs from the least recently touched pair, so the expired ones gather at its front.
  while (!order_.empty()) {
    const Pair& p = order_.front();
    if (p.inFlight > 0 || (p.failures > 0 && !expired(p, now))) break;
    erase(order_.begin());
  }
}

int64_t LoginThrottle::waitMillisAfter(int failures) const {
  const int doublings = failures - LoginFailuresBeforeWait;
  if (doublings >= 30) return maxWaitMillis_;
  return std::min(LoginFirstWaitMillis << doublings, maxWaitMillis_);
}

}  // namespace tavi::auth
