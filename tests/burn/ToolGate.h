// A gate in front of an outside program, so that a test can act at a
// known point of a burn: a script that, while the gate is armed, notes
// that it was started and waits until the test opens the gate, and then
// runs the real program (found on PATH) with the same arguments. Unarmed
// it runs the program at once (the server's tool detection may run it
// before the test is ready). Every run appends its arguments, one line
// a run, to a file beside the script (args()).
//
// The script lies in a private folder and is given to the server by its
// full path (a configuration value or VEL_MKISOFS); the program it runs is
// named by its base name only, so no checkout path is written into the
// script. Belongs to the test thread that made it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace vel::test {

class ToolGate {
 public:
  // A script called `name` that runs `program`; a run whose arguments
  // hold the word `passWith` (when given) never waits.
  ToolGate(const std::string& name, const std::string& program, const std::string& passWith = "")
      : path_(folder_ / name) {
    std::string pass = passWith.empty() ? ""
                                        : "for word; do [ \"$word\" = '" + passWith + "' ] && exec " + program +
                                              " \"$@\"; done\n";
    writeFile(path_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.args\"\n" + pass +
                         "if [ -e \"$0.armed\" ]; then\n  : > \"$0.started\"\n"
                         "  while [ ! -e \"$0.open\" ]; do sleep 0.05; done\nfi\nexec " +
                         program + " \"$@\"\n");
    EXPECT_EQ(chmod(path_.c_str(), 0755), 0);
  }

  const std::string& path() const { return path_; }
  std::string folder() const { return folder_.path(); }

  // The next runs wait for open().
  void arm() { writeFile(path_ + ".armed", ""); }
  // True once an armed run has started (waits at most `timeoutMs`).
  bool waitStarted(int timeoutMs = 60000) const {
    return waitUntil([&] { return fileExists(path_ + ".started"); }, timeoutMs);
  }
  // The arguments of every run so far, one line a run.
  std::string args() const { return fileExists(path_ + ".args") ? readFile(path_ + ".args") : ""; }
  // Lets the waiting run go on; later runs go straight through.
  void open() {
    writeFile(path_ + ".open", "");
    unlink((path_ + ".armed").c_str());
  }

 private:
  TempDir folder_;
  std::string path_;
};

}  // namespace vel::test
