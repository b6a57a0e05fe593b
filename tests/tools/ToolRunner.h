// ToolRunner: runs the helper programs from the build tree in a private
// emulator state directory and returns their output and exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace vel::testing {

struct RunResult {
  std::string output;  // standard output and standard error together
  int status = -1;
};

class ToolRunner {
 public:
  ToolRunner() {
    dir_ = vel::test::makeTempDir("vel-tools-test-");
    state_ = dir_ + "/state";
  }
  ~ToolRunner() { std::filesystem::remove_all(dir_); }

  const std::string& dir() const { return dir_; }
  const std::string& state() const { return state_; }

  // Runs `command` through the shell with the emulator's programs first in
  // PATH and the private state directory; it is stopped after `seconds`.
  RunResult run(const std::string& command, int seconds = 60) const {
    std::string script = dir_ + "/command.sh";
    std::ofstream(script) << "cd " << quote(dir_) << " || exit 99\n" << command << "\n";
    std::string full = "VEL_EMULATOR_DIR=" + quote(state_) +
                       " PATH=" + quote(VEL_EMULATOR_BIN_DIR ":" VEL_VERIFY_BIN_DIR ":") +
                       "\"$PATH\" timeout " + std::to_string(seconds) + " sh " + quote(script) + " 2>&1";
    RunResult result;
    FILE* pipe = popen(full.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // Writes `text` to `name` below the private directory; returns the path.
  std::string file(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // `text` as one shell word, whatever it holds (blanks, quotes, any
  // letters): the build tree may lie anywhere.
  static std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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
