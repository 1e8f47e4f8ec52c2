// The number of threads of this process, for tests that check a server running inside it holds
// no thread per connection.
#pragma once

#include <dirent.h>

namespace tavi::testing {

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace tavi::testing
