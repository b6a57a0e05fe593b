// The commands that name the connection and keep it going: client, vm,
// system, user, noop and quit. Their values name anonymous users and
// appear on the status page. Handlers of the command table; they run on
// the connection's thread and touch only its CommandContext.
#pragma once

namespace vel {

class CommandContext;
struct Command;

class ConnectionCommands {
 public:
  // client, vm, noop: arguments ignored, OK.
  static void acknowledge(CommandContext& context, const Command& command);
  // system [name [detail]].
  static void system(CommandContext& context, const Command& command);
  // user [ID [name]]: sets the client ID and user; names an anonymous
  // connection system-ID-user (or system-user without an ID).
  static void user(CommandContext& context, const Command& command);
  // quit: OK, then the connection ends.
  static void quit(CommandContext& context, const Command& command);
};

}  // namespace vel
