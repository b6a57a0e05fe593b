// HTTPServer answers the one request of a connection whose peer spoke
// first: pages and files of the configuration directory (the client
// program's files, help pages), the generated status, configuration and
// about pages, the 404 and 501 pages, the switch to the command
// protocol for the method "VelP", and the same session over a WebSocket
// for the browser client (GET /Quillon/velp, see WebSocketSwitch). Requests stay inside the allowed area:
// the refusal rules are applied to the normalised path (empty and "."
// components dropped), the same path the file is then read from.
//
// Requests of HTTP/1.1 clients that do not ask for "Connection: close"
// are answered on a persistent connection (GET and HEAD without a body):
// the thread stays with the connection and waits up to kIdleMs for the
// next request, and the kMaxRequests-th answer closes it. HTTP/1.0
// requests and "Connection: close" are answered and closed as always.
//
// One HTTPServer per connection, on the connection thread's stack; the
// socket is not owned. The command session behind "VelP" is run by the
// routine the caller passes in (the daemon's), so this layer needs nothing
// from above it. A process-wide counter of status pages is kept
// atomically.
//
// Layering: web includes core, config, store, burn, audio and protocol,
// never daemon: the command session behind "VelP" is the runner passed
// in, and the status page gets the store and the service set-up through
// Status::setStore and Status::setServiceStarter, which the daemon calls.
#pragma once

#include "core/String.h"

namespace vel {

class HTTPRequest;
class PrintWriter;
class Socket;

class HTTPServer {
 public:
  // Runs a command session on the socket until it ends.
  using CommandSessionRunner = void (*)(Socket* socket);
  // Told whether the connection waits for its peer's next request.
  using WaitingMarker = void (*)(Socket* socket, bool waiting);
  // Whether connections are scarce (answers then close their connection).
  using CrowdedTest = bool (*)();

  // How long a kept connection waits for the next request.
  static constexpr int kIdleMs = 5000;
  // Requests answered on one connection at most.
  static constexpr int kMaxRequests = 100;

  HTTPServer(Socket* socket, CommandSessionRunner runCommandSession)
      : socket_(socket), runCommandSession_(runCommandSession) {}
  ~HTTPServer() {}

  void setConnectionHooks(WaitingMarker markWaiting, CrowdedTest crowded) {
    markWaiting_ = markWaiting;
    crowded_ = crowded;
  }

  // Handles the connection's requests. Head parse errors are thrown
  // (Exception*); the connection thread logs them and nothing is answered.
  void run();

  // Whether a request for the normalised URI may be served.
  static bool isAllowed(const String& uri);
  // The URI with empty and "." path components dropped (the query part
  // after "?" is kept as it is); null when a component is "..". A new heap
  // String (not temporary), caller deletes.
  static String* normalise(const String& uri);
  // Status pages produced since the start.
  static int statusPagesServed();

 private:
  // Answers one request; true when the connection stays for the next.
  bool answer(HTTPRequest& request, PrintWriter& writer, int number);
  bool keepsAlive(const HTTPRequest& request, int number);
  bool nextRequestArrives();
  void serveGetOrHead(HTTPRequest& request, PrintWriter& writer, bool keepAlive);
  void servePage(HTTPRequest& request, PrintWriter& writer, bool keepAlive);
  void switchToCommandSession();
  void logAccess(HTTPRequest& request, int status, int bytes);

  Socket* socket_;
  CommandSessionRunner runCommandSession_;
  WaitingMarker markWaiting_ = nullptr;
  CrowdedTest crowded_ = nullptr;
  String peerName_;
};

}  // namespace vel
