/*
 * Forks and executes the program, then polls for its end. start() stores the child's id and, when
 * capturing, the read end of a pipe; captured() drains that pipe, and wait(), release() or
 * killAndReap() sets the id back to -1. A positive id therefore means a child that is still to be
 * reaped, which is what the destructor goes by.
 */
#include "support/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ServerFixture.h"

namespace vel::test {

namespace {

// In the child: standard input from /dev/null, output and error as asked.
bool redirect(const ChildProgram::Output& output, int pipeEnd) {
  // Opened for reading and writing, since the same descriptor also serves as output and error when
  // those are dropped.
  int nothing = open("/dev/null", O_RDWR);
  if (nothing < 0 || dup2(nothing, 0) < 0) return false;
  if (!output.outPath.empty()) {
    int out = open(output.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string errPath = output.errPath.empty() ? "/dev/null" : output.errPath;
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return out >= 0 && err >= 0 && dup2(out, 1) >= 0 && dup2(err, 2) >= 0;
  }
  int out = output.capture ? pipeEnd : nothing;
  int err = output.capture && output.captureErrors ? pipeEnd : nothing;
  return dup2(out, 1) >= 0 && dup2(err, 2) >= 0;
}

}  // namespace

ChildProgram::~ChildProgram() {
  if (pid_ > 0) killAndReap();
  if (pipe_ >= 0) close(pipe_);
}

bool ChildProgram::start(const std::vector<std::string>& words, const Environment& environment,
                         const Output& output, bool ownGroup) {
  if (words.empty() || pid_ > 0) return false;
  int ends[2] = {-1, -1};
  bool piped = output.outPath.empty() && output.capture;
  // Close-on-exec shuts the pipe's own descriptors in the new program; the copies dup2 makes as 1
  // and 2 stay open.
  if (piped && pipe2(ends, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (ownGroup) setpgid(0, 0);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // Failures from here on reach the caller as exit status 126 or 127 through wait(), since
    // start() has already returned true in the parent.
    if (!redirect(output, ends[1])) _exit(126);
    if (!workDir_.empty() && chdir(workDir_.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this write end, captured() would not see the end of the output.
  if (ends[1] >= 0) close(ends[1]);
  if (child < 0) {
    if (ends[0] >= 0) close(ends[0]);
    return false;
  }
  pid_ = child;
  pipe_ = ends[0];
  ownGroup_ = ownGroup;
  return true;
}

int ChildProgram::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
  if (!ended) {
    killAndReap();
    return -1;
  }
  // Helpers of a program with a group of its own end with it.
  if (ownGroup_) kill(-pid_, SIGKILL);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildProgram::captured(int timeoutMs) {
  std::string text;
  while (pipe_ >= 0) {
    pollfd entry = {pipe_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) break;
    char piece[65536];
    ssize_t n = read(pipe_, piece, sizeof piece);
    if (n <= 0) break;
    text.append(piece, static_cast<size_t>(n));
  }
  return text;
}

int ChildProgram::run(const std::vector<std::string>& words, int timeoutMs, const Output& output) {
  ChildProgram child;
  if (!child.start(words, {}, output)) return -1;
  return child.wait(timeoutMs);
}

pid_t ChildProgram::release() {
  pid_t child = pid_;
  pid_ = -1;
  return child;
}

void ChildProgram::killAndReap() {
  if (ownGroup_) kill(-pid_, SIGKILL);
  // Needed as well as the group kill: a child that has not yet reached setpgid has no group to
  // hit.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vel::test
