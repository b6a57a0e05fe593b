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
  // A session carried by the WebSocket transport sits on a local pair
  // whose socket was told the browser's address.
  const char* peer = socket->hasGivenPeerName() ? socket->getPeerName().c_str() : nullptr;
  DVDplusRW session(socket->getDescriptor(), services, peer);
  session.run();
}

}  // namespace vel
