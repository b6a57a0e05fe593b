// The two ways a connection of the main port is served, chosen by the
// connection thread (Velserver): HTTP when the peer speaks first, the
// command session when it stays silent. Both run on the connection's own
// thread, use the socket without owning it, and return when the
// connection is finished; the caller then deletes the socket.
//
// The command side runs a DVDplusRW command session. The HTTP side answers
// its requests; for the method "VelP", and for the browser client's
// WebSocket, it runs the command session through serveCommandSession,
// which is handed to it.
//
// WebConnections bounds the connections that are not yet told apart or
// are served as HTTP (the setting maxHTTPConnections); command sessions
// have their own bound (maxOpenConnections, kept by the session). The
// accept loop admits every new connection here before its thread starts.
// When the bound is reached, the connection that has waited longest for
// its peer to say something (a new one still silent, or a kept-alive one
// between requests) is closed to make room; when none is waiting, the new
// connection is closed at once. Either way no thread is started for more
// than the bound, and the server goes on serving. All threads; one lock.
#pragma once

#include "core/Socket.h"

namespace vel {

// The peer spoke first: HTTP requests.
void serveHttp(Socket* socket);

// The peer stayed silent: the command protocol.
void serveCommandSession(Socket* socket);

class WebConnections {
 public:
  // Whether the new connection may be served; false when the bound is
  // reached and no waiting connection could be closed for it. An admitted
  // connection starts as waiting for its peer.
  static bool admit(Socket* socket);
  // The connection is a command session now, or has ended; no-op when it
  // was not admitted or has left already.
  static void leave(Socket* socket);
  // Whether the connection waits for its peer to speak.
  static void setWaiting(Socket* socket, bool waiting);
  // Whether the connection was closed to make room for a newer one.
  static bool wasClosedForRoom(Socket* socket);
  // More than three quarters of the bound in use: answers then close
  // their connection instead of keeping it for the next request.
  static bool crowded();
  // Connections counted now.
  static int count();
};

}  // namespace vel
