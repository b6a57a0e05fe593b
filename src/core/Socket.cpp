#include "core/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

namespace vel {

namespace {

constexpr int kInputCapacity = 4096;
constexpr int kDrainPiece = 4096;
constexpr int kAddressText = 256;

}  // namespace

Socket::Socket(int descriptor)
    : descriptor_(descriptor),
      input_(new BufferedInputStream(descriptor, kInputCapacity)),
      peerName_("unknown") {}

Socket::~Socket() {
  delete input_;
  input_ = nullptr;
  shutdown(descriptor_, SHUT_WR);
  drain();
  close(descriptor_);
}

// Throws away what the peer still sends until it closes, an error occurs
// or the drain wait has passed in all (a peer that trickles a byte now and
// then must not hold the thread for ever). poll instead of select keeps
// descriptors above FD_SETSIZE safe.
void Socket::drain() {
  char discard[kDrainPiece];
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (elapsedMs > drainWaitMs_) return;
    long left = drainWaitMs_ - elapsedMs;
    if (left > 0) {
      struct pollfd entry = {descriptor_, POLLIN, 0};
      int ready = poll(&entry, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
    }
    // Without time left only what has arrived is taken: no wait, and no
    // poll to learn that nothing is there.
    ssize_t n = recv(descriptor_, discard, sizeof discard, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

String& Socket::getPeerName() {
  if (named_) return peerName_;
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getpeername(descriptor_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    return peerName_;
  }
  char text[kAddressText];
  const char* converted = nullptr;
  if (address.ss_family == AF_INET) {
    converted = inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&address)->sin_addr, text,
                          sizeof text);
  } else if (address.ss_family == AF_INET6) {
    converted = inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_addr,
                          text, sizeof text);
  }
  if (converted != nullptr) peerName_ = text;
  return peerName_;
}

}  // namespace vel
