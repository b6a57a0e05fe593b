#include "burn/ToolArgs.h"

#include <cstring>

#include "core/Process.h"

namespace vel {

void addArgs(Process& process, const char* text) {
  if (text == nullptr) return;
  const char* p = text;
  while (*p != '\0') {
    p += strspn(p, " \t");
    size_t length = strcspn(p, " \t");
    if (length == 0) break;
    // addArg formats into 1024 bytes; a longer word is cut there like any
    // other argument.
    process.addArg("%.*s", static_cast<int>(length), p);
    p += length;
  }
}

}  // namespace vel
