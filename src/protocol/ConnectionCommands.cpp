#include "protocol/ConnectionCommands.h"

#include <cstdio>
#include <strings.h>

#include "core/Log.h"
#include "protocol/Server.h"

namespace vel {

void ConnectionCommands::acknowledge(Server& server, const Command&) { server.sendOK("%s", ""); }

void ConnectionCommands::system(Server& server, const Command&) {
  ClientNames& names = server.clientNames();
  if (server.argumentCount() >= 1) names.systemName = server.word(1);
  if (server.argumentCount() == 2) names.systemDetail = server.word(2);
  server.sendOK("%s", "");
}

void ConnectionCommands::user(Server& server, const Command&) {
  ClientNames& names = server.clientNames();
  if (server.argumentCount() >= 1 && strcasecmp(server.word(1), "noID") != 0) {
    names.clientID = server.word(1);
  }
  if (server.argumentCount() == 2) names.clientUser = server.word(2);
  // A logged-in account keeps its name, whatever it is called.
  if (!server.isLoggedIn() && server.getUser().equals("unknown")) {
    char name[Server::kLineSize];
    if (!names.clientID.equals("unknown")) {
      snprintf(name, sizeof name, "%s-%s-%s", names.systemName.c_str(), names.clientID.c_str(),
               names.clientUser.c_str());
    } else {
      snprintf(name, sizeof name, "%s-%s", names.systemName.c_str(), names.clientUser.c_str());
    }
    server.getUser() = name;
  }
  server.sendOK("%s", "");
}

void ConnectionCommands::quit(Server& server, const Command&) {
  logger.info("connection terminated by client");
  server.sendOK("%s", "");
  server.finish();
}

}  // namespace vel
