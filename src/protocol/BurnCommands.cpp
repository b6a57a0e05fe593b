#include "protocol/BurnCommands.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "burn/BurnFlow.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "protocol/Server.h"

namespace vel {

void BurnCommands::burnSession(Server& server, const Command&) {
  server.checkSession();
  Options& options = server.getOptions();
  if (strstr(server.line(), "multi") != nullptr) options.closeCD = 0;
  if (strstr(server.line(), "offline") != nullptr) options.burnOffline = 1;
  if (server.argumentCount() == 1 && strcasecmp(server.word(1), "--reserveWriterOffline") == 0) {
    server.sendOK("%s", "reserving and burning offline");
    server.setOffline();
    options.burnOffline = 1;
  }
  server.takeSettings(config);
  try {
    vel::burnSession(server);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    server.closeSession();
    throw error.release();
  }
  server.closeSession();
}

}  // namespace vel
