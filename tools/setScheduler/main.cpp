// setScheduler PID POLICY PRIORITY: gives process PID the scheduling policy
// RR (round-robin real time), FIFO (first-in first-out real time) or OTHER
// (normal time sharing, priority 0) with PRIORITY. Exits 0 on success, 1 when
// the system refuses (the reason goes to standard error), 2 on bad arguments.
// Installed set-user-ID root, it serves only processes of its caller.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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

// True when the caller may change process `pid`: always without extra
// rights, else only when the process belongs to the caller, so that the
// set-user-ID program cannot give other users' processes real-time rights.
bool callerMayChange(long pid) {
  if (geteuid() == getuid()) return true;
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == getuid();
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
    fprintf(stderr, "setScheduler: priority %ld out of range %d..%d\n", priority, sched_get_priority_min(policy),
            sched_get_priority_max(policy));
    return 2;
  }
  if (!callerMayChange(pid)) {
    fprintf(stderr, "setScheduler: process %ld is not yours\n", pid);
    return 1;
  }
  sched_param param{};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), policy, &param) != 0) {
    fprintf(stderr, "setScheduler: cannot set the scheduler of %ld: %s\n", pid, strerror(errno));
    return 1;
  }
  printf("pid %ld: %s priority %ld\n", pid, argv[2], priority);
  return 0;
}
