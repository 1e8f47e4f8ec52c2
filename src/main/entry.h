// The tavi entry: chooses the sub-command from the first argument.
#pragma once

namespace tavi {

// Runs the program with the process's arguments and returns its exit code.
int Main(int argc, char** argv);

}  // namespace tavi
