// The sub-commands of the tavi program, each with the arguments after its name. They return the
// exit code or end the process through Fatalf.
#pragma once

#include <span>
#include <string>

namespace tavi {

// How the server is started: from the console, or by the service runner.
struct ServerRun {
  // The service runner will add its stop signal here; from the console only Ctrl+C and the
  // termination signal stop the server.
  bool logToFile = false;    // the process log goes to tavi.log in the data folder
  bool openBrowser = false;  // open the setup page when the database is still empty
};

// Runs the server with all arguments after the program name; returns 0 after a clean shutdown
// (or after printing the help text).
int RunServer(std::span<const std::string> args, const ServerRun& run);

int runSeed(std::span<const std::string> args);
int runToken(std::span<const std::string> args);
int runBackup(std::span<const std::string> args);
int runRestore(std::span<const std::string> args);
int runService(std::span<const std::string> args);

}  // namespace tavi
