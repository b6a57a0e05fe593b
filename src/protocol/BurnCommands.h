// The burn commands of the command table: the dispatcher's side of
// burnSession (the "multi", "offline" and "--reserveWriterOffline" words,
// closing the session whatever the outcome). The work is the burning
// engine's (burn/BurnFlow.h). Static handlers on the connection's thread.
#pragma once

namespace vel {

class CommandContext;
struct Command;

class BurnCommands {
 public:
  static void burnSession(CommandContext& context, const Command& command);
};

}  // namespace vel
