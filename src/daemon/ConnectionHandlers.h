// The two ways a connection of the main port is served, chosen by the
// connection thread (Velserver): HTTP when the peer speaks first, the
// command session when it stays silent. Both run on the connection's own
// thread, use the socket without owning it, and return when the
// connection is finished; the caller then deletes the socket.
//
// The command side runs a DVDplusRW command session. The HTTP side answers
// one request; for the method "VelP", and for the browser client's
// WebSocket, it runs the command session through serveCommandSession,
// which is handed to it.
#pragma once

#include "core/Socket.h"

namespace vel {

// The peer spoke first: one HTTP request.
void serveHttp(Socket* socket);

// The peer stayed silent: the command protocol.
void serveCommandSession(Socket* socket);

}  // namespace vel
