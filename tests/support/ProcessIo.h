// What a running process has done with its descriptors, read from /proc:
// for tests that must wait until a child (a decoder, a writing tool) has
// really produced output before they disturb it, since on a loaded machine
// a child that has started may not yet have written anything.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "support/ServerFixture.h"

namespace vel::test {

// The bytes process `pid` has passed to write calls so far (the "wchar"
// figure of /proc/pid/io: pipes and sockets included), or -1 when the
// process is gone or its figures cannot be read.
inline long long bytesWrittenBy(pid_t pid) {
  std::string io = readFile("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("wchar: ");
  if (at == std::string::npos) return -1;
  return std::atoll(io.c_str() + at + 7);
}

}  // namespace vel::test
