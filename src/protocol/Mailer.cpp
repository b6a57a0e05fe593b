#include "protocol/Mailer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Log.h"

extern char** environ;

namespace vel {

namespace {

// Writes all of `text` to `descriptor` with SIGPIPE held back on this
// thread, so a program that quits early only makes the write fail.
void writeBody(int descriptor, const char* text) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(descriptor, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    left -= static_cast<size_t>(n);
  }
  struct timespec noWait = {0, 0};
  while (sigtimedwait(&pipeSignal, nullptr, &noWait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Starts the program with the read end of `input` as its standard input
// and no other descriptor of the server. Returns the pid or -1.
pid_t startMail(char* const argv[], int input) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    logger.info("Mailer: cannot start %s: %s", argv[0], strerror(error));
    return -1;
  }
  return pid;
}

}  // namespace

bool Mailer::send(const char* address, const char* subject, const char* body) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  if (pipeEnds[0] < 3) {
    // With the standard descriptors closed the pipe may land on 0..2,
    // where the dup2 onto standard input would keep close-on-exec.
    int moved = fcntl(pipeEnds[0], F_DUPFD_CLOEXEC, 3);
    close(pipeEnds[0]);
    if (moved < 0) {
      close(pipeEnds[1]);
      return false;
    }
    pipeEnds[0] = moved;
  }
  char program[] = "mail";
  char option[] = "-s";
  char* argv[] = {program, option, const_cast<char*>(subject), const_cast<char*>(address),
                  nullptr};
  pid_t pid = startMail(argv, pipeEnds[0]);
  close(pipeEnds[0]);
  if (pid > 0) writeBody(pipeEnds[1], body);
  close(pipeEnds[1]);
  if (pid <= 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vel
