/*
 * Keeps the one fault a test installs for the whole process and answers each write or rename with
 * its errno; an atomic flag lets the common case skip the mutex that guards the shared pointer.
 */
#include "base/fsfault.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tavi::fsfault {
namespace {

std::atomic<bool> installed{false};
std::mutex mu;
std::shared_ptr<const Fault> current;

}  // namespace

int Injected(Op op, std::string_view path) {
  if (!installed.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const Fault> fault;
  {
    std::lock_guard lock(mu);
    // The pointer is copied under the lock and called outside it, so a slow fault cannot block
    // other writers, and a concurrent SetForTesting cannot free the function mid-call.
    fault = current;
  }
  return fault && *fault ? (*fault)(op, path) : 0;
}

void SetForTesting(Fault fault) {
  std::lock_guard lock(mu);
  // An empty std::function removes the fault just as nullptr does.
  current = fault ? std::make_shared<const Fault>(std::move(fault)) : nullptr;
  installed.store(current != nullptr, std::memory_order_release);
}

}  // namespace tavi::fsfault
