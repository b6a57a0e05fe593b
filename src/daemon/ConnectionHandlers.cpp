/*
 * Runs each protocol object on the stack; serveCommandSession doubles as the callback HTTPServer
 * receives for command sessions.
 */
#include "daemon/ConnectionHandlers.h"

#include "daemon/Services.h"
#include "protocol/DVDplusRW.h"
#include "web/HTTPServer.h"

namespace vel {

void serveHttp(Socket* socket) {
  HTTPServer http(socket, serveCommandSession);
  http.run();
}

void serveCommandSession(Socket* socket) {
  DVDplusRW session(socket->getDescriptor(), services);
  session.run();
}

}  // namespace vel
