#include "main/entry.h"

#include <csignal>
#include <string>
#include <vector>

#include "config/buildinfo.h"
#include "config/config.h"
#include "main/commands.h"
#include "platform/platform.h"

namespace tavi {

int Main(int argc, char** argv) {
  // A browser that closes its connection mid-response must cost us a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  // Where the Windows service manager starts the program, its runner takes over before anything
  // else; on Linux a service manager starts it like any other command.
  if (!args.empty()) {
    const std::string& cmd = args.front();
    const std::span<const std::string> rest(args.begin() + 1, args.end());
    if (cmd == "help") {
      config::WriteStdout(config::HelpText());
      return 0;
    }
    if (cmd == "-v" || cmd == "-version" || cmd == "--version" || cmd == "version") {
      config::WriteStdout(buildinfo::String(buildinfo::Get()) + "\n");
      return 0;
    }
    if (cmd == "seed") return runSeed(rest);
    if (cmd == "token") return runToken(rest);
    if (cmd == "backup") return runBackup(rest);
    if (cmd == "restore") return runRestore(rest);
    if (cmd == "service") return runService(rest);
  }
  // Help ("-h", "--help") and everything else reach the server's own option parsing.
  return RunServer(args, ServerRun{.logToFile = false, .openBrowser = platform::ConsoleIsOwnedByUs()});
}

}  // namespace tavi
