/*
 * Holds the switch behind TAVI_INVARIANT, taken from a definition given to this file alone, and
 * the routine that logs and aborts.
 */
#include "base/invariant.h"

#include <cstdlib>

#include "base/log.h"

#ifndef TAVI_CHECK_INVARIANTS
// Left undefined, checks are off.
#define TAVI_CHECK_INVARIANTS 0
#endif

namespace tavi {

const bool kInvariantsChecked = TAVI_CHECK_INVARIANTS != 0;

void InvariantBroken(std::string_view what, const char* file, int line) {
  log::Printf("invariant dilanggar: {} ({}:{})", what, file, line);
  std::abort();
}

}  // namespace tavi
