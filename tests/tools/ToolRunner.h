// ToolRunner: runs the helper programs from the build tree in a private
// folder with its own emulator state directory and returns their output
// and exit status. A program is started without a shell; a test step that
// needs one (a pipe, a loop, a program left running in the background) is
// a fixed script run by sh, to which every path (the build tree's, the
// private folder's: either may hold blanks or any letters) comes as an
// argument or through the environment, never pasted into its text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/TempDir.h"

namespace vel::testing {

struct RunResult {
  std::string output;  // standard output and standard error together
  int status = -1;
};

class ToolRunner {
 public:
  // How long one run may take before it is killed.
  static constexpr int kTimeoutMs = 60000;

  ToolRunner() {
    dir_ = vel::test::makeTempDir("vel-tools-test-");
    state_ = dir_ + "/state";
  }
  ~ToolRunner() { vel::test::removeFolder(dir_); }

  const std::string& dir() const { return dir_; }
  const std::string& state() const { return state_; }

  // Runs `words` in the private folder with the emulator's and the verify
  // program's folders first in PATH and VEL_EMULATOR_DIR set to the
  // private state directory; killed after `timeoutMs`.
  RunResult run(const std::vector<std::string>& words, int timeoutMs = kTimeoutMs) const {
    vel::test::ChildProgram child;
    vel::test::ChildProgram::Output output;
    output.capture = true;
    child.setWorkDir(dir_);
    std::string path = VEL_EMULATOR_BIN_DIR ":" VEL_VERIFY_BIN_DIR;
    if (const char* inherited = getenv("PATH")) path += std::string(":") + inherited;
    RunResult result;
    // A group of its own: what the step leaves running ends with it.
    if (!child.start(words, {{"PATH", path}, {"VEL_EMULATOR_DIR", state_}}, output, true)) return result;
    result.output = child.captured(timeoutMs);
    result.status = child.wait(timeoutMs);
    return result;
  }

  // Runs the shell script `script` the same way; `arguments` are its "$1",
  // "$2", ...
  RunResult script(const std::string& script, const std::vector<std::string>& arguments = {},
                   int timeoutMs = kTimeoutMs) const {
    std::vector<std::string> words = {"sh", "-c", script, "sh"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run(words, timeoutMs);
  }

  // Writes `text` to `name` below the private directory; returns the path.
  std::string file(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_, state_;
};

// Counts the lines of `text` that start with `prefix`.
inline int countLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, prefix.size(), prefix) == 0) ++count;
    pos = end + 1;
  }
  return count;
}

// The first line of `text` (split at CR or LF) that contains `part`, or "".
inline std::string lineWith(const std::string& text, const std::string& part) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.find(part) != std::string::npos) return line;
    pos = end + 1;
  }
  return "";
}

}  // namespace vel::testing
