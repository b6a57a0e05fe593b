// Velserver is the connection thread: one detached thread per accepted
// connection of the main port, created and started by the accept loop and
// deleted by the thread entry when run() returns. It owns its Socket and
// works only on it and on what it creates; shared state is reached
// through the subsystems it calls, each with its own lock.
//
// Who speaks first decides the protocol: a peer that sends anything (or
// closes) within ten seconds is served as HTTP; a silent one gets the
// command session.
#pragma once

#include "core/Thread.h"
#include "core/Socket.h"

namespace vel {

class Velserver : public Thread {
 public:
  // How long a new peer may stay silent before it is taken for a command
  // client.
  static constexpr int kFirstBytesWaitMs = 10000;

  // Takes ownership of `socket`.
  explicit Velserver(Socket* socket);
  // Deletes the socket, which shuts the connection down and closes it.
  ~Velserver() override;

  // Serves the connection until it is finished. Exceptions of the handlers
  // are logged ("Exception: " + message, level 1), never passed on.
  void run() override;

  // Tests only: replaces kFirstBytesWaitMs for connections served later.
  static void setFirstBytesWaitForTesting(int ms);

 private:
  void serve();

  Socket* socket_;
};

}  // namespace vel
