// CommandTable is the table of every command of the protocol: its word
// (matched without regard to case), how many arguments it takes, whether
// it is accepted before login while anonymous use is off, its handler, and
// the facts the dispatcher needs of it (which word is a password, whether
// its lines are logged at the verbose level, what it does to a project
// being recorded).
// The dispatcher checks the argument count in one place; commands whose
// wrong counts have texts of their own take kAnyArguments and check
// themselves. The table is constant data, shared by all threads.
#pragma once

#include "burn/Options.h"

namespace vel {

class CommandContext;

// The dispatcher's facts about one command; all off by default.
struct CommandFacts {
  // The word (1 or later) from which the line may hold a password (a
  // password with blanks arrives as several words): it and every word
  // after it are masked in the line that is logged or kept. 0: none.
  int passwordWord = 0;
  // The line is logged at the verbose level (4), not at 3: the commands
  // that come in bulk with uploads.
  bool bulkyLog = false;
  // While a project is being recorded the line is written to it instead
  // of being run.
  bool recordedInProject = false;
  // An open project stays open; every other command closes it.
  bool keepsProject = false;
  // The word (1 or later) that announces the bytes following the line (an
  // upload). When the line is refused before its handler runs (anonymous
  // use, wrong number of words), a size that reads as one is drained, so
  // the next line is a command again. 0: none.
  int dataSizeWord = 0;
};

struct Command {
  static constexpr int kAnyArguments = -1;

  const char* name;
  int minArguments;
  int maxArguments;
  bool withoutLogin;
  // Null for a word that only a project recording takes: outside a
  // recording it is an unknown command.
  void (*handler)(CommandContext& context, const Command& command);
  // The option a flag command sets, else null.
  int Options::*flag;
  CommandFacts facts = {};
};

class CommandTable {
 public:
  // The entry of `word`, or null when it is no command.
  static const Command* find(const char* word);
  // True when `command` may run with `arguments` arguments.
  static bool acceptsArguments(const Command& command, int arguments);
};

}  // namespace vel
