#include "main/entry.h"

namespace tavi {

int Main(int, char**) { return 0; }

}  // namespace tavi
