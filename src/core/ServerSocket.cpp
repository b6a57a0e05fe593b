#include "core/ServerSocket.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/StreamUtil.h"

namespace vel {

namespace {

// Connections the kernel may hold waiting for accept. Five (the classic
// figure) overflowed under bursts: hundreds of connections opened at once
// were refused and retried by their peers for up to a minute. The kernel
// caps the figure at net.core.somaxconn.
constexpr int kBacklog = 1024;

int bindAttempts = ServerSocket::kBindAttempts;
int bindIntervalMs = ServerSocket::kBindIntervalMs;

void pause(int ms) {
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// Address reuse lets a restarted server bind while old connections of the
// previous run are still in TIME_WAIT.
void enableAddressReuse(int descriptor) {
  int on = 1;
  if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    logger.log(1, "SO_REUSEADDR activated");
  } else {
    int error = errno;
    logger.log(1, String::empty + "set SO_REUSEADDR: errno = " + error + " <" + errnoText(error) + ">");
  }
}

}  // namespace

void ServerSocket::setBindRetries(int attempts, int intervalMs) {
  bindAttempts = attempts > 0 ? attempts : 1;
  bindIntervalMs = intervalMs >= 0 ? intervalMs : 0;
}

ServerSocket::ServerSocket(int port) : ServerSocket(port, bindAttempts, bindIntervalMs) {}

ServerSocket::ServerSocket(int port, int attempts, int intervalMs)
    : port_(port), descriptor_(-1), acceptErrno_(0) {
  // Close-on-exec: the writing tools started later must not inherit the
  // port, or a tool outliving the server would keep it bound.
  descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor_ < 0) throw new Exception("socket() failed");
  enableAddressReuse(descriptor_);
  if (!bindWithRetries(attempts, intervalMs)) {
    int error = errno;
    close(descriptor_);
    throw (new Exception("cannot bind socket to port %d", port_))->setDetail("%s", errnoText(error));
  }
  if (listen(descriptor_, kBacklog) != 0) {
    close(descriptor_);
    throw new Exception("listen() failed");
  }
}

bool ServerSocket::bindWithRetries(int attempts, int intervalMs) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  // A number that is no TCP port can never be bound: no point in waiting.
  if (port_ < 1 || port_ > 65535) {
    errno = EINVAL;
    return false;
  }
  for (int attempt = 1; attempt <= attempts; attempt++) {
    if (bind(descriptor_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (attempt < attempts) pause(intervalMs);
  }
  return false;
}

Socket* ServerSocket::accept(int wakeDescriptor) {
  for (;;) {
    // The listening socket does not block, so a connection that vanished
    // between the wake-up and accept4 sends us back to waiting.
    struct pollfd waits[2] = {{descriptor_, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    if (poll(waits, wakeDescriptor >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      acceptErrno_ = errno;
      throw new Exception("accept() failed on port %d", port_);
    }
    if (wakeDescriptor >= 0 && waits[1].revents != 0) return nullptr;
    if (waits[0].revents == 0) continue;
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    int descriptor =
        accept4(descriptor_, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (descriptor >= 0) return new Socket(descriptor);
    // A signal, or a peer that gave up before we took its connection, is
    // not a failure of this socket.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    acceptErrno_ = errno;
    throw new Exception("accept() failed on port %d", port_);
  }
}

bool ServerSocket::acceptFailureIsTransient() const {
  switch (acceptErrno_) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace vel
