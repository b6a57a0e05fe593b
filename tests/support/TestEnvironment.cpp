// Gives every test program a private configuration directory before the
// process-wide configuration object is constructed, so that reading (and
// writing the default) configuration never touches /etc. Runs ahead of the
// configuration's own constructor through the init priority; the folder is
// removed at exit.
#include <cstdlib>
#include <string>

#include "support/TempDir.h"
#include "support/TestEnvironment.h"

namespace vel::test {

namespace {

struct TestEnvironment {
  std::string dir;
  bool owned = false;
  TestEnvironment() {
    if (getenv("VelserverConfig") == nullptr) {
      dir = makeTempDir("velserver-test-config-");
      owned = true;
      std::string file = dir + "/config";
      setenv("VelserverConfig", file.c_str(), 1);
    }
  }
  ~TestEnvironment() {
    // Runs at exit: a folder that cannot be removed is left behind.
    if (owned && !dir.empty()) removeFolder(dir);
  }
};

__attribute__((init_priority(102))) TestEnvironment environment;

}  // namespace

std::string testConfigDir() { return environment.dir; }

}  // namespace vel::test
