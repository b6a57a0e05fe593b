// runWatching: a command sent by a BurnClient whose lines are watched as
// they arrive, so a test can act as the user while the command runs (close
// a tray when asked, send a line to cancel a wait). Test thread only.
#pragma once

#include <functional>
#include <string>

#include "burn/BurnServer.h"

namespace vel::test {

// Sends `command` and collects its lines up to the final reply; `atLine`
// runs once for each line as it arrives.
inline BurnResult runWatching(BurnClient& client, const std::string& command,
                              const std::function<void(const std::string&)>& atLine) {
  client.send(command + "\n");
  BurnResult result;
  for (;;) {
    std::string line = client.readLine(BurnClient::kBurnTimeoutMs);
    result.lines.push_back(line);
    if (line.rfind("HINT ", 0) == 0) result.hints.push_back(line.substr(5));
    atLine(line);
    if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line.empty() || line[0] == '<') {
      result.reply = line;
      return result;
    }
  }
}

}  // namespace vel::test
