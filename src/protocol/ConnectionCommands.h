// The commands that name the connection and keep it going: client, vm,
// system, user, noop and quit. Their values name anonymous users and
// appear on the status page. Handlers of the command table; they run on
// the connection's thread and touch only its Server.
#pragma once

namespace vel {

class Server;
struct Command;

class ConnectionCommands {
 public:
  // client, vm, noop: arguments ignored, OK.
  static void acknowledge(Server& server, const Command& command);
  // system [name [detail]].
  static void system(Server& server, const Command& command);
  // user [ID [name]]: sets the client ID and user; names an anonymous
  // connection system-ID-user (or system-user without an ID).
  static void user(Server& server, const Command& command);
  // quit: OK, then the connection ends.
  static void quit(Server& server, const Command& command);
};

}  // namespace vel
