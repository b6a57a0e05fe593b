#include "daemon/SignalHandlers.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

#include "core/Log.h"

namespace vel {

namespace {

std::atomic<bool> mainThreadKnown{false};
pthread_t mainThread;

bool onMainThread() { return mainThreadKnown && pthread_equal(pthread_self(), mainThread); }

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

// The interrupted write fails with EPIPE instead of ending the process.
void sigPipeHandler(int) { logger.logFromSignal(4, "sigPipeHandler: broken pipe"); }

// The reopen service logs "sigHupHandler: reopening the log file" and
// reopens the file on its own thread.
void sigHupHandler(int) { logger.requestReopen(); }

// SIGTERM, and SIGINT (Ctrl-C on a server in the foreground), which stops
// the server the same way under its own name. On the main thread the
// normal exit handlers run.
void stopHandler(int signal) {
  bool interrupt = signal == SIGINT;
  if (onMainThread()) {
    logger.logFromSignal(1, interrupt ? "sigIntHandler: preparing for termination"
                                      : "sigTermHandler: preparing for termination");
    exit(0);
  }
  logger.logFromSignal(1, interrupt ? "sigIntHandler: not main thread"
                                    : "sigTermHandler: not main thread");
  _exit(0);
}

struct Handler {
  int signal;
  void (*handler)(int);
};

// In the order of installation.
const Handler kHandlers[] = {
    {SIGABRT, sigAbrtHandler}, {SIGBUS, sigBusHandler},   {SIGHUP, sigHupHandler},
    {SIGPIPE, sigPipeHandler}, {SIGSEGV, sigSegvHandler}, {SIGTERM, stopHandler},
    {SIGINT, stopHandler},
};

}  // namespace

void recordMainThread() {
  mainThread = pthread_self();
  mainThreadKnown = true;
}

void installSignalHandlers() {
  for (const Handler& entry : kHandlers) {
    struct sigaction action = {};
    action.sa_handler = entry.handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(entry.signal, &action, nullptr);
  }
}

}  // namespace vel
