// The systemd service of a Linux computer: the unit that starts tavi with the computer and
// restarts it after a failure, and the quoting its command line needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavi::system {

inline constexpr std::string_view ServiceName = "tavi";

// One word of ExecStart= as systemd reads it: in double quotes, with "\" and the quote escaped,
// "%" doubled (specifiers) and "$" doubled (variables). A word with a control character (a line
// break would end the setting) is refused.
Result<std::string> SystemdWord(std::string_view word);

// The unit file: the program with its options, started after the network is up, restarted on
// failure, in the program's own folder (so a relative data folder lies next to it).
Result<std::string> UnitText(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workingDir);

}  // namespace tavi::system
