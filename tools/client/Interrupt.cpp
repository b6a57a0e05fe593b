/*
 * Turns SIGINT into a counter and a byte on a pipe, so that a waiting loop wakes up while other
 * code can simply test the count.
 */
#include "Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vel::client::interrupt {

namespace {

int pipeEnds[2] = {-1, -1};
std::atomic<int> presses{0};

void onInterrupt(int) {
  presses++;
  char byte = 1;
  ssize_t ignored = write(pipeEnds[1], &byte, 1);
  (void)ignored;
}

}  // namespace

void install() {
  // Non-blocking ends keep the handler from stalling on a full pipe and let drain stop once it is
  // empty.
  if (pipeEnds[0] >= 0 || pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked send returns EINTR
  sigaction(SIGINT, &action, nullptr);
}

int descriptor() { return pipeEnds[0]; }

int count() { return presses.load(); }

void drain() {
  char bytes[64];
  while (pipeEnds[0] >= 0 && read(pipeEnds[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace vel::client::interrupt
