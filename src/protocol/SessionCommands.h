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

class Server;
struct Command;

class SessionCommands {
 public:
  static void newSession(Server& server, const Command& command);
  static void openSession(Server& server, const Command& command);
  static void closeSession(Server& server, const Command& command);
  static void getSessionInfo(Server& server, const Command& command);
  static void listSessions(Server& server, const Command& command);

  static void putFile(Server& server, const Command& command);
  static void putFileStart(Server& server, const Command& command);
  static void putFileContinue(Server& server, const Command& command);
  static void putFileEnd(Server& server, const Command& command);
  static void mkdir(Server& server, const Command& command);
  static void remove(Server& server, const Command& command);
  static void putTrack(Server& server, const Command& command);

  static void list(Server& server, const Command& command);
  static void linkFile(Server& server, const Command& command);
  static void linkTrack(Server& server, const Command& command);

 private:
  static void openSpoolSession(Server& server, bool fresh);
};

}  // namespace vel
