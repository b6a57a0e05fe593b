// ChildProgram runs one program for a test or a benchmark: no shell, its
// standard input from /dev/null, its output into files, into a pipe the
// caller reads, or dropped. The object owns the child: its destructor
// kills a child still running (with its process group when the child was
// given one) and reaps it, so no test leaves a program behind. One thread
// uses an object at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vel::test {

class ChildProgram {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Where the child's standard output and error go.
  struct Output {
    // Paths of files (created or truncated); empty: see `capture`.
    std::string outPath;
    std::string errPath;
    // Without paths: true puts output and error into one pipe that
    // captured() reads, false drops both.
    bool capture = false;
    // With capture: false drops standard error instead.
    bool captureErrors = true;
  };

  ChildProgram() = default;
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The folder the child starts in (by default the caller's); set before
  // start().
  void setWorkDir(std::string dir) { workDir_ = std::move(dir); }
  // Starts `words` (the first a path, or a name looked up on PATH) with
  // `environment` added; `ownGroup` puts the child into a process group of
  // its own, which the end then kills as a whole (browsers and their
  // helpers). False when the program could not be started at all.
  bool start(const std::vector<std::string>& words, const Environment& environment, const Output& output,
             bool ownGroup = false);
  // Waits up to `timeoutMs` for the child to end (it is killed then). Its
  // exit status, or -1 when it was killed, ended by a signal or never ran.
  int wait(int timeoutMs);
  // Reads the captured output until the child closes it or `timeoutMs`
  // pass without data; what came.
  std::string captured(int timeoutMs);
  pid_t pid() const { return pid_; }
  // Runs `words` to its end, at most `timeoutMs` (killed then); its exit
  // status, or -1. Output as `output` says, or dropped.
  static int run(const std::vector<std::string>& words, int timeoutMs, const Output& output);
  static int run(const std::vector<std::string>& words, int timeoutMs) { return run(words, timeoutMs, Output()); }
  // Gives up the child without waiting: the caller waits for pid() itself.
  pid_t release();

 private:
  void killAndReap();

  std::string workDir_;
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool ownGroup_ = false;
};

}  // namespace vel::test
