#include "config/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "platform/platform.h"

namespace tavi {

void Fatal(int code, std::string_view message) {
  log::Line(message);
  if (platform::ConsoleIsOwnedByUs()) {
    std::fputs("\nTekan Enter untuk menutup jendela ini...", stdout);
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
  }
  // Other threads may still be serving; ending here without running destructors keeps them from
  // touching objects torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tavi
