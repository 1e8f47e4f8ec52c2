// The seam through which tests make the disk fail. Every write of a file that can fail for want of
// space or rights (a question image, a backup archive, a restored file, a temporary workbook) asks
// Injected() before its real write or rename; a test installs a fault and the operation then fails
// as a full disk (ENOSPC) or a failed rename (EXDEV, EACCES, ...) would, along the same path and
// with the same cleanup. Without an installed fault Injected() is one atomic load.
#pragma once

#include <functional>
#include <string_view>

namespace tavi::fsfault {

enum class Op {
  Write,   // writing a file's bytes (and flushing them)
  Rename,  // moving a finished file to its name
};

// The errno a test made `op` on `path` fail with; 0 when the real call goes ahead.
int Injected(Op op, std::string_view path);

// Answers the errno for an operation (0: no fault). Called from any thread.
using Fault = std::function<int(Op op, std::string_view path)>;

// For tests: installs `fault` for every later write and rename in the process; nullptr removes it.
void SetForTesting(Fault fault);

// For tests: installs a fault for the scope of the object.
class ScopedFault {
 public:
  explicit ScopedFault(Fault fault) { SetForTesting(std::move(fault)); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
  ~ScopedFault() { SetForTesting(nullptr); }
};

}  // namespace tavi::fsfault
