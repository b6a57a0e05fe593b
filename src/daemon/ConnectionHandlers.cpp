#include "daemon/ConnectionHandlers.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "config/Config.h"
#include "core/Log.h"
#include "daemon/Services.h"
#include "protocol/DVDplusRW.h"
#include "web/HTTPServer.h"

namespace vel {

namespace {

struct Entry {
  bool waiting = true;
  bool closedForRoom = false;
  std::chrono::steady_clock::time_point since;
};

struct Registry {
  std::mutex lock;
  std::unordered_map<Socket*, Entry> entries;
  int counted = 0;  // entries not closed for room
};

// Never destroyed: connection threads may still use it while the process
// exits.
Registry& registry() {
  static Registry* shared = new Registry();
  return *shared;
}

int bound() { return config.maxHTTPConnections > 0 ? config.maxHTTPConnections : 1; }

// Closes the connection that has waited longest for its peer; its thread
// sees the end of input and ends. The socket is still open: its thread
// leaves the registry (under this lock) before it closes the socket.
bool closeLongestWaiting(Registry& r) {
  Socket* oldest = nullptr;
  Entry* oldestEntry = nullptr;
  for (auto& [socket, entry] : r.entries) {
    if (!entry.waiting || entry.closedForRoom) continue;
    if (oldestEntry == nullptr || entry.since < oldestEntry->since) {
      oldest = socket;
      oldestEntry = &entry;
    }
  }
  if (oldest == nullptr) return false;
  oldestEntry->closedForRoom = true;
  r.counted--;
  shutdown(oldest->getDescriptor(), SHUT_RDWR);
  return true;
}

void markWaiting(Socket* socket, bool waiting) { WebConnections::setWaiting(socket, waiting); }

}  // namespace

bool WebConnections::admit(Socket* socket) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.counted >= bound() && !closeLongestWaiting(r)) return false;
  Entry entry;
  entry.since = std::chrono::steady_clock::now();
  r.entries[socket] = entry;
  r.counted++;
  return true;
}

void WebConnections::leave(Socket* socket) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto found = r.entries.find(socket);
  if (found == r.entries.end()) return;
  if (!found->second.closedForRoom) r.counted--;
  r.entries.erase(found);
}

void WebConnections::setWaiting(Socket* socket, bool waiting) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto found = r.entries.find(socket);
  if (found == r.entries.end()) return;
  found->second.waiting = waiting;
  if (waiting) found->second.since = std::chrono::steady_clock::now();
}

bool WebConnections::wasClosedForRoom(Socket* socket) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto found = r.entries.find(socket);
  return found != r.entries.end() && found->second.closedForRoom;
}

bool WebConnections::crowded() {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.counted > bound() * 3 / 4;
}

int WebConnections::count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.counted;
}

void serveHttp(Socket* socket) {
  HTTPServer http(socket, serveCommandSession);
  http.setConnectionHooks(markWaiting, WebConnections::crowded);
  http.run();
}

void serveCommandSession(Socket* socket) {
  // A session carried by the WebSocket transport sits on a local pair
  // whose socket was told the browser's address and the connection that
  // carries it; that connection leaves the HTTP side's bound like "VelP".
  Socket* carrier = socket->carrier() != nullptr ? socket->carrier() : socket;
  WebConnections::leave(carrier);
  const char* peer = socket->hasGivenPeerName() ? socket->getPeerName().c_str() : nullptr;
  DVDplusRW session(socket->getDescriptor(), services, peer);
  session.run();
}

}  // namespace vel
