// The session and file commands: opening, closing and describing spool
// sessions, the uploads into a session's data track and tracks, and the
// export directory commands (list, linkFile, linkTrack). Handlers of the
// command table, run on the connection's thread. Upload data follows the
// command line on the same stream; whatever a check refuses, the announced
// bytes are read and dropped before the error goes back, so the next line
// is read in step with the client (once the session has the data, keeping
// in step is the session's task).
#pragma once

namespace vel {

class CommandContext;
struct Command;

class SessionCommands {
 public:
  static void newSession(CommandContext& context, const Command& command);
  static void openSession(CommandContext& context, const Command& command);
  static void closeSession(CommandContext& context, const Command& command);
  static void getSessionInfo(CommandContext& context, const Command& command);
  static void listSessions(CommandContext& context, const Command& command);

  static void putFile(CommandContext& context, const Command& command);
  static void putFileStart(CommandContext& context, const Command& command);
  static void putFileContinue(CommandContext& context, const Command& command);
  static void putFileEnd(CommandContext& context, const Command& command);
  static void mkdir(CommandContext& context, const Command& command);
  static void remove(CommandContext& context, const Command& command);
  static void putTrack(CommandContext& context, const Command& command);

  static void list(CommandContext& context, const Command& command);
  static void linkFile(CommandContext& context, const Command& command);
  static void linkTrack(CommandContext& context, const Command& command);

 private:
  static void openSpoolSession(CommandContext& context, bool fresh);
};

}  // namespace vel
