#include "protocol/DiscCommands.h"

#include "burn/DiscOperations.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "protocol/Server.h"

namespace vel {

void DiscCommands::blank(Server& server, const Command& /*command*/) {
  server.takeSettings(config);
  vel::blank(server, server.line());
}

void DiscCommands::burnCopy(Server& server, const Command& /*command*/) {
  server.takeSettings(config);
  if (!config.copySupport || server.settings().numberOfReaders < 1) throw new Exception("not supported");
  vel::burnCopy(server);
}

}  // namespace vel
