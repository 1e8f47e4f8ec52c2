// Where the sources and the built program are. CTest passes both in the environment
// (TAVI_SOURCE_DIR, TAVI_BINARY), so the test programs' objects do not depend on the folder a
// checkout lives in and a compiler cache serves every checkout. A test program run by hand needs
// both set.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavi::testing {

inline std::string PathFromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run the tests through ctest, or set it by hand\n", name);
    std::abort();
  }
  return v;
}

}  // namespace tavi::testing

#define TAVI_SOURCE_DIR (::tavi::testing::PathFromEnvironment("TAVI_SOURCE_DIR"))
#define TAVI_BINARY (::tavi::testing::PathFromEnvironment("TAVI_BINARY"))
