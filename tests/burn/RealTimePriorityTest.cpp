// The image maker's real-time priority: the system call where it is
// allowed, else the scheduler program started with its arguments as
// separate words (no shell between).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "burn/BurnFlow.h"
#include "config/Config.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

// A child that sleeps until killed; reaped by the destructor.
class Sleeper {
 public:
  Sleeper() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(RealTimePriority, TheSystemCallWhereAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Sleeper child;
  setRealTimePriority(child.pid(), "/nonexistent/setScheduler");
  EXPECT_EQ(sched_getscheduler(child.pid()), SCHED_RR);
  sched_param parameter = {};
  ASSERT_EQ(sched_getparam(child.pid(), &parameter), 0);
  EXPECT_EQ(parameter.sched_priority, 97);
}

TEST(RealTimePriority, TheSchedulerProgramWithSeparateWordsWhenRefused) {
  TempDir dir;
  std::string script = dir / "set scheduler; echo";
  writeFile(script, "#!/bin/sh\nfor word in \"$@\"; do printf '<%s>' \"$word\"; done > \"$0.args\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // A process that is gone: the system call fails, the program is asked.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  setRealTimePriority(gone, script.c_str());
  EXPECT_EQ(readFile(script + ".args"), "<" + std::to_string(gone) + "><RR><97>");
}

}  // namespace
}  // namespace vel::test
