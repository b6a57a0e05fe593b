// What a running test server answers a newcomer: its status page over
// HTTP, and the last line of a command client's greeting (where a pending
// configuration error shows as an ERR line).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/CommandClient.h"
#include "support/ServerFixture.h"

namespace vel::test {

// The status page as the server sends it.
inline std::string statusPage(int port) {
  int peer = connectTo(port);
  if (peer < 0) return "";
  sendAll(peer, "GET /status.html HTTP/1.0\r\n\r\n");
  std::string page = readAvailable(peer, kServerWaitMs);
  close(peer);
  return page;
}

// The final line of a fresh client's greeting.
inline std::string admission(int port) {
  CommandClient client(port);
  std::vector<std::string> greeting = client.open();
  return greeting.empty() ? "" : greeting.back();
}

}  // namespace vel::test
