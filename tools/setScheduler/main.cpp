// setScheduler PID POLICY PRIORITY: gives process PID the scheduling policy
// RR (round-robin real time), FIFO (first-in first-out real time) or OTHER
// (normal time sharing, priority 0) with PRIORITY. Exits 0 on success, 1 when
// the system refuses (the reason goes to standard error), 2 on bad arguments.
#include <sched.h>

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
  sched_param param{};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), policy, &param) != 0) {
    fprintf(stderr, "setScheduler: cannot set the scheduler of %ld: %s\n", pid, strerror(errno));
    return 1;
  }
  printf("pid %ld: %s priority %ld\n", pid, argv[2], priority);
  return 0;
}
