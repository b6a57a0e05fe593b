#include "daemon/ConnectionHandlers.h"

#include "core/Log.h"

namespace vel {

void serveHttp(Socket* socket) {
  logger.log(2, String::empty + "HTTP connection from " + socket->getPeerName() +
                    ": web pages are not served yet, closing");
}

void serveCommandSession(Socket* socket) {
  logger.log(2, String::empty + "command connection from " + socket->getPeerName() +
                    ": command sessions are not served yet, closing");
}

}  // namespace vel
