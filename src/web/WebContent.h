// The default web content (page templates, shared page parts, message
// files) compiled into the server from data/web, and the routine that
// writes what is missing into the configuration directory. Constant data;
// any thread.
#pragma once

#include "core/String.h"

namespace vel {

struct WebFile {
  const char* name;
  const char* data;
  int size;
};

extern const WebFile kDefaultWebFiles[];
extern const int kDefaultWebFileCount;

// Writes every default file that is missing or empty in `directory` (mode
// 0644, links not followed); files with content are left as they are.
// Returns null when all are in place, otherwise a new heap String (not
// temporary, caller deletes) "can't create <path>" for the first one that
// could not be written.
String* writeDefaultWebContent(const char* directory);

}  // namespace vel
