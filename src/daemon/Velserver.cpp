#include "daemon/Velserver.h"

#include <atomic>
#include <exception>
#include <memory>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/ConnectionHandlers.h"

namespace vel {

namespace {

std::atomic<int> firstBytesWaitMs{Velserver::kFirstBytesWaitMs};

}  // namespace

void Velserver::setFirstBytesWaitForTesting(int ms) { firstBytesWaitMs = ms; }

Velserver::Velserver(Socket* socket) : socket_(socket) {}

Velserver::~Velserver() {
  // Leaves the bound before the descriptor closes: a closing for room
  // must never reach a descriptor number that has been reused.
  WebConnections::leave(socket_);
  delete socket_;
}

void Velserver::run() {
  try {
    serve();
  } catch (Exception* e) {
    std::unique_ptr<Exception> error(e);
    logger.log(1, String::empty + "Exception: " + error->getMessage());
  } catch (const std::exception& e) {
    // Out of memory and the like: end this connection, not the server.
    logger.log(1, String::empty + "Exception: " + e.what());
  }
  logger.debug("threads", "terminated");
}

void Velserver::serve() {
  // End of input (the peer closed during the wait) also counts as
  // speaking first: the HTTP side then sees an empty request.
  bool spoke = socket_->getInputStream()->available(firstBytesWaitMs);
  WebConnections::setWaiting(socket_, false);
  if (WebConnections::wasClosedForRoom(socket_)) {
    logger.log(2, "connection closed to make room for a newer one");
    socket_->setDrainWait(0);
    return;
  }
  if (spoke) {
    serveHttp(socket_);
  } else {
    serveCommandSession(socket_);
  }
}

}  // namespace vel
