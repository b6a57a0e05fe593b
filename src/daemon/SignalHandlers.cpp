#include "daemon/SignalHandlers.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/Log.h"
#include "daemon/Services.h"
#include "store/Store.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEL_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEL_LEAK_CHECK_AT_EXIT 1
#endif
#ifdef VEL_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace vel {

namespace {

pthread_t mainThread;

// [0] read by the main thread, [1] written by the handlers (non-blocking:
// a signal arriving while the pipe is full is dropped, the ones before
// it are still served).
int signalPipe[2] = {-1, -1};

void sigAbrtHandler(int) {
  logger.logFromSignal(1, "sigAbrtHandler: preparing for termination");
  _exit(0);
}

void sigBusHandler(int) {
  logger.logFromSignal(1, "sigBusHandler: preparing for termination");
  _exit(0);
}

void sigSegvHandler(int) {
  logger.logFromSignal(1, "sigSegvHandler: preparing for termination");
  _exit(0);
}

// Hands the signal to the main thread. errno is kept for the interrupted
// code. The byte goes through the system call itself, not the C library's
// write(): under ThreadSanitizer write() is a wrapper that takes the
// runtime's locks, and the runtime runs the handler of a SIGPIPE at once,
// also when the signal (sent with kill) interrupts the runtime while it
// holds them, so the wrapper would wait for ever.
void forwardSignal(int signal) {
  int saved = errno;
  char code = static_cast<char>(signal);
  long ignored = syscall(SYS_write, signalPipe[1], &code, 1);
  (void)ignored;
  errno = saved;
}

struct Handler {
  int signal;
  void (*handler)(int);
};

// In the order of installation. An interrupted write fails with EPIPE
// after SIGPIPE instead of ending the process.
const Handler kHandlers[] = {
    {SIGABRT, sigAbrtHandler}, {SIGBUS, sigBusHandler},   {SIGHUP, forwardSignal},
    {SIGPIPE, forwardSignal},  {SIGSEGV, sigSegvHandler}, {SIGTERM, forwardSignal},
    {SIGINT, forwardSignal},
};

// Ends the server: see the header. Never returns. `line` names the
// signal: SIGTERM, or SIGINT (Ctrl-C on a server in the foreground).
[[noreturn]] void terminate(const char* line) {
  logger.log(1, line);
  if (store != nullptr) store->prepareForExit();
  logger.flush();
#ifdef VEL_LEAK_CHECK_AT_EXIT
  __lsan_do_leak_check();
#endif
  _exit(0);
}

void serveSignal(int signal) {
  switch (signal) {
    case SIGHUP:
      // Logged into the old file, then the file is reopened.
      logger.log(1, "sigHupHandler: reopening the log file");
      logger.reopen();
      break;
    case SIGPIPE:
      logger.log(4, "sigPipeHandler: broken pipe");
      break;
    case SIGTERM:
      terminate("sigTermHandler: preparing for termination");
    case SIGINT:
      terminate("sigIntHandler: preparing for termination");
    default:
      break;
  }
}

}  // namespace

void recordMainThread() { mainThread = pthread_self(); }

void installSignalHandlers() {
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC) == 0) {
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
  }
  for (const Handler& entry : kHandlers) {
    struct sigaction action = {};
    action.sa_handler = entry.handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(entry.signal, &action, nullptr);
  }
}

int signalDescriptor() { return signalPipe[0]; }

void serveSignals(int timeoutMs) {
  if (signalPipe[0] < 0 || !pthread_equal(pthread_self(), mainThread)) return;
  struct pollfd wait = {signalPipe[0], POLLIN, 0};
  if (poll(&wait, 1, timeoutMs) <= 0) return;
  char codes[64];
  ssize_t n;
  while ((n = read(signalPipe[0], codes, sizeof codes)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; i++) serveSignal(codes[i]);
  }
}

}  // namespace vel
