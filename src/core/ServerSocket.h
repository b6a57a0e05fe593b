// ServerSocket is the listening TCP socket of one port (the main port, or
// the status port). It is used only by the thread that made it. Binding
// retries while the port is busy, so a restart right after a stop, or
// while another program still holds the port, waits instead of failing.
// The listening descriptor stays open until the process ends.
#pragma once

#include "core/Socket.h"

namespace vel {

class ServerSocket {
 public:
  static constexpr int kBindAttempts = 600;
  static constexpr int kBindIntervalMs = 1000;

  // Creates an IPv4 stream socket with address reuse, binds it to every
  // local interface on `port` (retrying, see setBindRetries) and listens.
  // Throws Exception* "socket() failed", "cannot bind socket to port " +
  // port, or "listen() failed"; no descriptor is left open then.
  explicit ServerSocket(int port);
  // The same with its own number of bind attempts and pause between them
  // (the status port tries once and retries on its own terms). The
  // exception's detail names the system's reason for a failed bind.
  ServerSocket(int port, int bindAttempts, int bindIntervalMs);
  ~ServerSocket() {}
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Waits for the next connection. Returns a new heap Socket owned by the
  // caller, or null as soon as `wakeDescriptor` (when not -1) becomes
  // readable. Throws Exception* "accept() failed on port " + port; when
  // acceptFailureIsTransient() is then true the listening socket is still
  // fine (for example the process ran out of descriptors) and the caller
  // may try again.
  Socket* accept(int wakeDescriptor = -1);
  bool acceptFailureIsTransient() const;
  // The errno of the last failed accept (0 before any failure).
  int acceptError() const { return acceptErrno_; }

  int getPort() const { return port_; }
  int getDescriptor() const { return descriptor_; }

  // Tests only: the number of bind attempts and the pause between them
  // for sockets created afterwards (defaults kBindAttempts, kBindIntervalMs).
  static void setBindRetries(int attempts, int intervalMs);

 private:
  bool bindWithRetries(int attempts, int intervalMs);

  int port_;
  int descriptor_;
  int acceptErrno_;
};

}  // namespace vel
