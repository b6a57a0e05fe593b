// CommandTable is the table of every command of the protocol: its word
// (matched without regard to case), how many arguments it takes, whether
// it is accepted before login while anonymous use is off, and its handler.
// The dispatcher checks the argument count in one place; commands whose
// wrong counts have texts of their own take kAnyArguments and check
// themselves. The table is constant data, shared by all threads.
#pragma once

#include "burn/Options.h"

namespace vel {

class Server;

struct Command {
  static constexpr int kAnyArguments = -1;

  const char* name;
  int minArguments;
  int maxArguments;
  bool withoutLogin;
  void (*handler)(Server& server, const Command& command);
  // The option a flag command sets, else null.
  int Options::*flag;
};

class CommandTable {
 public:
  // The entry of `word`, or null when it is no command.
  static const Command* find(const char* word);
  // True when `command` may run with `arguments` arguments.
  static bool acceptsArguments(const Command& command, int arguments);
};

}  // namespace vel
