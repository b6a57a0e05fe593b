#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/LineReader.h"
#include "core/Log.h"
#include "core/OperationCounters.h"
#include "core/PathOps.h"
#include "core/StreamUtil.h"
#include "core/String.h"

extern char** environ;

namespace vel {

namespace {

constexpr int kChildCannotExecute = 128;
constexpr int kChildCannotChangeDirectory = 129;
constexpr int kWaitFailed = 256;
constexpr int kSignalBase = 1000;
constexpr const char* kTraceCategory = "Process::start";
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// Everything the child needs, made before the fork so that the child only
// reads memory and makes system calls.
struct ChildPlan {
  int input = -1;
  int output = -1;
  int error = -1;
  const int* pipeDescriptors[3] = {};
  const char* workingDirectory = nullptr;
  char* const* argv = nullptr;
  char** envp = nullptr;
  std::vector<std::string> candidates;  // program files to try, in order
  std::vector<char*> shellArgv;         // "/bin/sh", <file>, arguments, null
  bool trace = false;
  char tracePath[1024 + 32] = {};
  size_t traceDirLength = 0;            // where the pid is written
  int highestDescriptor = 1024;         // fallback limit for marking fds
};

// The program files execvp would try: the program itself when it holds a
// slash, else each PATH directory + "/" + program (an empty entry is the
// current directory). Relative directories are taken from the server's
// current directory here, before the child changes to its own.
std::vector<std::string> programCandidates(const char* program) {
  std::vector<std::string> result;
  if (strchr(program, '/') != nullptr || program[0] == '\0') {
    result.emplace_back(program);
    return result;
  }
  const char* searchPath = getenv("PATH");
  std::string path = searchPath != nullptr ? searchPath : kDefaultSearchPath;
  size_t begin = 0;
  while (true) {
    size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string absolute = absoluteDirectory(dir);
    if (!absolute.empty()) result.push_back(absolute + "/" + program);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return result;
}

// Moves a descriptor of the parent above the standard three, so that
// redirecting 0, 1 and 2 in the child can never overwrite it.
int raiseAboveStdio(int descriptor) {
  if (descriptor < 0 || descriptor > 2) return descriptor;
  int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return descriptor;
  close(descriptor);
  return moved;
}

// ---- child side: async-signal-safe calls only ----

size_t writeDecimal(char* out, long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return n;
}

void traceStep(int trace, char step) {
  if (trace < 0) return;
  char text[2] = {step, '\n'};
  ssize_t ignored = write(trace, text, sizeof text);
  (void)ignored;
}

int openTrace(ChildPlan& plan) {
  if (!plan.trace) return -1;
  writeDecimal(plan.tracePath + plan.traceDirLength, static_cast<long>(getpid()));
  int trace = open(plan.tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (trace >= 0 && trace <= 2) {
    int moved = fcntl(trace, F_DUPFD_CLOEXEC, 3);
    close(trace);
    trace = moved;
  }
  return trace;
}

void redirect(int from, int to) {
  if (from == to) {
    fcntl(to, F_SETFD, 0);
  } else {
    dup2(from, to);
  }
}

// Every descriptor above 2 is closed by the exec, whoever opened it.
void closeOthersOnExec(int highest) {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
#endif
  for (int fd = 3; fd <= highest; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The child starts with every signal blocked (see start). The server's
// handlers must not run in it: a SIGTERM from terminate would end it with
// the handler's status instead of the signal. So every handled signal, and
// SIGPIPE, goes back to its default before the mask is opened; a signal
// that arrived meanwhile then acts as it would on the tool.
void resetSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; number++) {
    struct sigaction current;
    if (sigaction(number, nullptr, &current) != 0) continue;
    bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                   (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || number == SIGPIPE) sigaction(number, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runChild(ChildPlan& plan) {
  int trace = openTrace(plan);
  traceStep(trace, '1');
  resetSignals();
  // Its own process group, so the owner can end the tool with everything
  // it started.
  setpgid(0, 0);
  redirect(plan.input, 0);
  redirect(plan.output, 1);
  redirect(plan.error, 2);
  traceStep(trace, '2');
  for (const int* pipe : plan.pipeDescriptors) {
    for (int side = 0; pipe != nullptr && side < 2; side++) {
      if (pipe[side] > 2) close(pipe[side]);
    }
  }
  closeOthersOnExec(plan.highestDescriptor);
  traceStep(trace, '3');
  if (plan.workingDirectory != nullptr && chdir(plan.workingDirectory) != 0) {
    _exit(kChildCannotChangeDirectory);
  }
  traceStep(trace, '4');
  for (const std::string& file : plan.candidates) {
    execve(file.c_str(), plan.argv, plan.envp);
    if (errno == ENOEXEC) {
      // A script without "#!" line runs through the shell, as execvp does.
      plan.shellArgv[1] = const_cast<char*>(file.c_str());
      execve("/bin/sh", plan.shellArgv.data(), plan.envp);
    }
  }
  traceStep(trace, '5');
  if (trace >= 0) close(trace);
  _exit(kChildCannotExecute);
}

int highestDescriptor() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65535;
  return limit.rlim_cur > 65536 ? 65535 : static_cast<int>(limit.rlim_cur) - 1;
}

void prepareTrace(ChildPlan& plan) {
  // Copies of the log's settings, made before the fork: the child must
  // not take the log's locks, and a reload may change them at any moment.
  char debug[1024];
  char logDir[1024];
  snprintf(debug, sizeof debug, "%s", logger.debugCategories().c_str());
  snprintf(logDir, sizeof logDir, "%s", logger.directory().c_str());
  plan.trace = strstr(debug, kTraceCategory) != nullptr;
  if (!plan.trace) return;
  int length = snprintf(plan.tracePath, sizeof plan.tracePath, "%s/childs/", logDir);
  plan.traceDirLength = static_cast<size_t>(length);
  makeParentDirs(plan.tracePath);
  // makeParentDirs stops before the last component: make "childs" too.
  std::string childs(plan.tracePath, plan.traceDirLength - 1);
  mkdir(childs.c_str(), 0700);
}

// True when `path` has a ".." component.
bool hasParentStep(const char* path) {
  for (const char* at = strstr(path, ".."); at != nullptr; at = strstr(at + 1, "..")) {
    bool starts = at == path || at[-1] == '/';
    bool ends = at[2] == '\0' || at[2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

Process::Process(const char* program)
    : argc_(1),
      args_(),
      pid_(-1),
      result_(-1),
      stdinPipe_{-1, -1},
      stdoutPipe_{-1, -1},
      stderrPipe_{-1, -1},
      reader_(nullptr),
      outputLog_(nullptr) {
  args_[0] = strdup(program != nullptr ? program : "");
}

Process::~Process() {
  if (pid_ > 0 && result_ < 0) {
    if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
    getResult();
  }
  logger.debug("Process", "~Process() %s %d result = %d", args_[0], static_cast<int>(pid_), result_);
  closeOutputLog();
  delete reader_;
  reader_ = nullptr;
  for (int i = 0; i < argc_; i++) free(args_[i]);
  for (int* pipe : {stdinPipe_, stdoutPipe_, stderrPipe_}) {
    closeDescriptor(pipe[0]);
    closeDescriptor(pipe[1]);
  }
}

void Process::closeDescriptor(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

int Process::addArg(const char* format, ...) {
  if (argc_ >= kMaxArgs) throw new Exception("Process::addArg: to many args");
  char buffer[kArgSize];
  va_list list;
  va_start(list, format);
  vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  args_[argc_++] = strdup(buffer);
  args_[argc_] = nullptr;
  return argc_;
}

void Process::setStdin(int descriptor) {
  closeDescriptor(stdinPipe_[0]);
  closeDescriptor(stdinPipe_[1]);
  stdinPipe_[0] = descriptor;
}

void Process::setLogFile(const char* path) {
  closeOutputLog();
  if (logger.level() > 8) {
    // The name carries the user's name: a ".." in it must not lead the
    // file out of the log directory.
    if (hasParentStep(path)) return;
    makeParentDirs(path);
    outputLog_ = fopen(path, "we");
  } else {
    outputLog_ = stdout;
  }
}

void Process::closeOutputLog() {
  if (outputLog_ != nullptr && outputLog_ != stdout) fclose(outputLog_);
  outputLog_ = nullptr;
}

void Process::logCommand() {
  char line[kArgSize + 32];
  snprintf(line, sizeof line, "Process: <%s>", args_[0]);
  logger.log(4, line);
  for (int i = 1; i < argc_; i++) {
    snprintf(line, sizeof line, "%8d: <%s>", i, args_[i]);
    logger.log(4, line);
  }
}

void Process::openPipes(bool separateStderr) {
  // What a start that failed halfway left open (the stdin pipe is kept).
  for (int* pipe : {stdoutPipe_, stderrPipe_}) {
    closeDescriptor(pipe[0]);
    closeDescriptor(pipe[1]);
  }
  if (stdinPipe_[0] < 0 && pipe2(stdinPipe_, O_CLOEXEC) != 0) {
    throw new Exception("outPipe failed");
  }
  if (pipe2(stdoutPipe_, O_CLOEXEC) != 0) throw new Exception("inPipe failed");
  if (separateStderr && pipe2(stderrPipe_, O_CLOEXEC) != 0) throw new Exception("errPipe failed");
  for (int* pipe : {stdinPipe_, stdoutPipe_, stderrPipe_}) {
    pipe[0] = raiseAboveStdio(pipe[0]);
    pipe[1] = raiseAboveStdio(pipe[1]);
  }
}

void Process::start(const char* workingDirectory, bool separateStderr) {
  if (pid_ != -1 || reader_ != nullptr) throw new Exception("Process::start: already started");
  openPipes(separateStderr);

  ChildPlan plan;
  plan.input = stdinPipe_[0];
  plan.output = stdoutPipe_[1];
  plan.error = separateStderr ? stderrPipe_[1] : stdoutPipe_[1];
  plan.pipeDescriptors[0] = stdinPipe_;
  plan.pipeDescriptors[1] = stdoutPipe_;
  plan.pipeDescriptors[2] = stderrPipe_;
  plan.workingDirectory = workingDirectory;
  plan.argv = args_;
  plan.envp = environ;
  plan.candidates = programCandidates(args_[0]);
  plan.shellArgv.push_back(const_cast<char*>("/bin/sh"));
  plan.shellArgv.push_back(nullptr);
  for (int i = 1; i <= argc_; i++) plan.shellArgv.push_back(args_[i]);
  plan.highestDescriptor = highestDescriptor();
  prepareTrace(plan);

  // No signal may reach the child before it has reset the handlers.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t child = fork();
  if (child == 0) runChild(plan);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    pid_ = -1;
    throw new Exception("fork failed");
  }
  pid_ = child;
  // Also set here, so the group exists whichever side runs first.
  setpgid(child, child);

  logger.debug("Process", "start() %s %d", args_[0], static_cast<int>(pid_));
  closeDescriptor(stdinPipe_[0]);
  closeDescriptor(stdoutPipe_[1]);
  closeDescriptor(stderrPipe_[1]);
  try {
    reader_ = new LineReader(separateStderr ? stderrPipe_[0] : stdoutPipe_[0]);
  } catch (const std::bad_alloc&) {
    throw new Exception("open inStream failed");
  }
}

void Process::copyToOutputLog(const char* line) {
  if (outputLog_ == nullptr) return;
  if (outputLog_ == stdout) {
    if (logger.level() < 5) return;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(pid_));
    logger.log(5, String::empty + prefix + line);
    return;
  }
  fputs(line, outputLog_);
  fputc('\n', outputLog_);
  fflush(outputLog_);
}

const char* Process::nextLine(int timeoutSeconds) {
  if (reader_ == nullptr) return nullptr;
  const char* line = reader_->readLine(timeoutSeconds);
  if (line != nullptr) copyToOutputLog(line);
  return line;
}

int Process::run() {
  start(nullptr, false);
  while (nextLine(0) != nullptr) {
  }
  return getResult();
}

int Process::getResult() {
  logger.debug("Process", "getResult() %d %d", static_cast<int>(pid_), result_);
  if (pid_ <= 0 || result_ >= 0) return result_;
  delete reader_;
  reader_ = nullptr;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result_ = kWaitFailed;
  } else if (WIFEXITED(status)) {
    result_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_ = kSignalBase + WTERMSIG(status);
  } else {
    result_ = kWaitFailed;
  }
  if (result_ != 0 && failureCounted_) operationCounters.countToolFailure(args_[0]);
  return result_;
}

int Process::terminateGraceMs = 10000;

int Process::terminate() {
  if (pid_ <= 0 || result_ >= 0) return result_;
  if (kill(-pid_, SIGTERM) != 0) kill(pid_, SIGTERM);
  // A child that ignores SIGTERM must not hold its caller for ever: after
  // a grace period it is killed, and the result shows SIGKILL (1009).
  for (int waited = 0; waited < terminateGraceMs; waited += 10) {
    siginfo_t info;
    info.si_pid = 0;
    // Looks without reaping: getResult collects the status.
    int done = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == pid_) return getResult();
    if (done < 0 && errno != EINTR) break;
    usleep(10000);
  }
  if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
  return getResult();
}

bool Process::lineReady() { return reader_ != nullptr && reader_->hasLine(); }

ssize_t Process::readStdout(void* buffer, size_t size) {
  int descriptor = stdoutPipe_[0];
  if (descriptor >= 0) fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  return read(descriptor, buffer, size);
}

ssize_t Process::writeStdin(const void* buffer, size_t size) {
  int descriptor = stdinPipe_[1];
  if (descriptor >= 0) fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  return write(descriptor, buffer, size);
}

void Process::closeStdin() { closeDescriptor(stdinPipe_[1]); }

int Process::waitForIO() {
  int ready = waitForPipes(false);
  if (ready < 0) return -1;
  return ((ready & kStdoutReady) != 0 ? 1 : 0) + ((ready & kStdinReady) != 0 ? 1 : 0);
}

int Process::waitForPipes(bool watchStderr) {
  struct Watched {
    int descriptor;
    short events;
    int bit;
  } watched[] = {{stdoutPipe_[0], POLLIN, kStdoutReady},
                 {stdinPipe_[1], POLLOUT, kStdinReady},
                 {watchStderr ? stderrPipe_[0] : -1, POLLIN, kStderrReady}};
  struct pollfd entries[3];
  int bits[3];
  nfds_t count = 0;
  for (const Watched& w : watched) {
    if (w.descriptor < 0) continue;
    entries[count] = {w.descriptor, w.events, 0};
    bits[count++] = w.bit;
  }
  if (count == 0) {
    errno = EBADF;
    return -1;
  }
  int polled;
  do {
    polled = poll(entries, count, -1);
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) return -1;
  int ready = 0;
  for (nfds_t i = 0; i < count; i++) {
    if (entries[i].revents != 0) ready |= bits[i];
  }
  return ready;
}

}  // namespace vel
