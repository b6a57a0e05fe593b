#include "protocol/ConnectionCommands.h"

#include <cstdio>
#include <strings.h>

#include "core/Log.h"
#include "protocol/Server.h"

namespace vel {

void ConnectionCommands::acknowledge(Server& server, const Command&) { server.sendOK("%s", ""); }

void ConnectionCommands::system(Server& server, const Command&) {
  if (server.argumentCount() >= 1) server.systemName_ = server.word(1);
  if (server.argumentCount() == 2) server.systemDetail_ = server.word(2);
  server.sendOK("%s", "");
}

void ConnectionCommands::user(Server& server, const Command&) {
  if (server.argumentCount() >= 1 && strcasecmp(server.word(1), "noID") != 0) {
    server.clientID_ = server.word(1);
  }
  if (server.argumentCount() == 2) server.clientUser_ = server.word(2);
  if (server.user_.equals("unknown")) {
    char name[Server::kLineSize];
    if (!server.clientID_.equals("unknown")) {
      snprintf(name, sizeof name, "%s-%s-%s", server.systemName_.c_str(), server.clientID_.c_str(),
               server.clientUser_.c_str());
    } else {
      snprintf(name, sizeof name, "%s-%s", server.systemName_.c_str(), server.clientUser_.c_str());
    }
    server.user_ = name;
  }
  server.sendOK("%s", "");
}

void ConnectionCommands::quit(Server& server, const Command&) {
  logger.info("connection terminated by client");
  server.sendOK("%s", "");
  server.finished_ = true;
}

}  // namespace vel
