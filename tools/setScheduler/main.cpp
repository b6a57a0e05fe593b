// setScheduler PID POLICY PRIORITY: gives process PID the scheduling policy
// RR (round-robin real time), FIFO (first-in first-out real time) or OTHER
// (normal time sharing, priority 0) with PRIORITY. A real-time priority
// above kMaxPriority is lowered to it. Exits 0 on success, 1 when the
// system refuses (the reason goes to standard error), 2 on bad arguments.
//
// Installed set-user-ID root, it serves only processes whose real user is
// its caller's (processes the caller could signal). The process is pinned
// by a pidfd before it is checked, so its number cannot pass to another
// process unnoticed; and the program takes root as its real user too while
// it works, so that its caller cannot stop it in between.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Real-time priorities above this are lowered to it: the kernel's threaded
// interrupt handlers run at 50 and its per-CPU stop and watchdog threads at
// 99, so a process raised here never runs ahead of either.
constexpr int kMaxPriority = 49;

bool parseNumber(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

int policyNamed(const std::string& name) {
  struct Policy {
    const char* name;
    int policy;
  };
  static const Policy policies[] = {{"RR", SCHED_RR}, {"FIFO", SCHED_FIFO}, {"OTHER", SCHED_OTHER}};
  for (const Policy& p : policies)
    if (name == p.name) return p.policy;
  return -1;
}

// Owns one descriptor.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

bool stillRunning(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

// The real user id from the "Uid:" line of a /proc status file, or -1.
long realUidIn(int statusFile) {
  char text[4096];
  ssize_t n = read(statusFile, text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* line = strstr(text, "\nUid:");
  long uid = -1;
  return line != nullptr && sscanf(line + 5, "%ld", &uid) == 1 ? uid : -1;
}

// True when the process pinned by `pidfd` (number `pid`) has `caller` as
// its real user. Its /proc directory is opened first and the pin checked
// afterwards: while the pinned process lives, its number, and so that
// directory, are its own.
bool runsAsCaller(int pidfd, long pid, uid_t caller) {
  Descriptor proc(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.fd < 0 || !stillRunning(pidfd)) return false;
  Descriptor status(openat(proc.fd, "status", O_RDONLY | O_CLOEXEC));
  return status.fd >= 0 && realUidIn(status.fd) == static_cast<long>(caller);
}

// Makes the program one its caller cannot signal (all user ids root) and
// blocks the signals a terminal sends; false when that fails.
bool shieldFromCaller() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  return setresuid(0, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long pid = 0, priority = 0;
  int policy = argc == 4 ? policyNamed(argv[2]) : -1;
  if (argc != 4 || !parseNumber(argv[1], pid) || pid <= 0 || pid > INT_MAX || policy < 0 ||
      !parseNumber(argv[3], priority)) {
    fprintf(stderr, "usage: setScheduler PID RR|FIFO|OTHER PRIORITY\n");
    return 2;
  }
  if (priority < sched_get_priority_min(policy) || priority > sched_get_priority_max(policy)) {
    fprintf(stderr, "setScheduler: priority %ld out of range %d..%d\n", priority,
            sched_get_priority_min(policy), sched_get_priority_max(policy));
    return 2;
  }
  uid_t caller = getuid();
  bool privileged = geteuid() != caller;
  if (privileged && !shieldFromCaller()) {
    fprintf(stderr, "setScheduler: cannot take the program's rights\n");
    return 1;
  }
  Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (pidfd.fd < 0) {
    fprintf(stderr, "setScheduler: no process %ld: %s\n", pid, strerror(errno));
    return 1;
  }
  if (privileged && !runsAsCaller(pidfd.fd, pid, caller)) {
    fprintf(stderr, "setScheduler: process %ld is not yours\n", pid);
    return 1;
  }
  long granted = std::min<long>(priority, kMaxPriority);
  if (granted < priority) fprintf(stderr, "setScheduler: priority %ld lowered to %ld\n", priority, granted);
  sched_param param{};
  param.sched_priority = static_cast<int>(granted);
  if (sched_setscheduler(static_cast<pid_t>(pid), policy, &param) != 0) {
    fprintf(stderr, "setScheduler: cannot set the scheduler of %ld: %s\n", pid, strerror(errno));
    return 1;
  }
  // Alive from the check until now: the number was its own throughout.
  if (!stillRunning(pidfd.fd)) {
    fprintf(stderr, "setScheduler: process %ld ended\n", pid);
    return 1;
  }
  printf("pid %ld: %s priority %ld\n", pid, argv[2], granted);
  return 0;
}
