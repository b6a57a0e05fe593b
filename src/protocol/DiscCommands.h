// The disc commands of the command table that need no session: blank
// (the mode is read from the whole command line) and burnCopy (refused
// with "not supported" unless copying is configured and a reader exists).
// The work is the burning engine's (burn/DiscOperations.h), which sends
// the final reply itself. Static handlers on the connection's thread.
#pragma once

namespace vel {

class CommandContext;
struct Command;

class DiscCommands {
 public:
  static void blank(CommandContext& context, const Command& command);
  static void burnCopy(CommandContext& context, const Command& command);
};

}  // namespace vel
