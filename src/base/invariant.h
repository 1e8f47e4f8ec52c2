// Conditions the code relies on and never expects to see broken: an audit row inside the write
// transaction of the change it records, a grouped body on the thread that holds the write
// connection, server numbers that only grow. TAVI_INVARIANT(cond, what) checks `cond` in the test
// build (the Debug configuration) and there ends the process with "what" and the place, so the
// test that broke one fails on the spot; in the release build the condition is not even evaluated
// (it may cost a query).
#pragma once

#include <string_view>

namespace tavi {

// True in the test build: set for base/invariant.cpp alone, so switching it rebuilds one file.
extern const bool kInvariantsChecked;

// Logs "invariant dilanggar: <what> (<file>:<line>)" and aborts.
[[noreturn, gnu::cold]] void InvariantBroken(std::string_view what, const char* file, int line);

}  // namespace tavi

#define TAVI_INVARIANT(cond, what)                                                                  \
  do {                                                                                              \
    if (::tavi::kInvariantsChecked && !(cond)) ::tavi::InvariantBroken((what), __FILE__, __LINE__); \
  } while (0)
