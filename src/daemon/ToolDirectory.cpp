#include "daemon/ToolDirectory.h"

namespace vel {

void prepareTool(const char* item, bool simulation) {
  // The private copies are made here once the tool directory is built.
  (void)item;
  (void)simulation;
}

}  // namespace vel
