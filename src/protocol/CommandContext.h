// CommandContext is what the command handlers (the *Commands classes of
// the command table) are handed: the state of one connection's
// conversation (the user and whether they logged in, the client's names,
// the option and medium records, the open spool session, the temporary
// session ID, the project being recorded), the reply operations, the words
// of the current line and the input stream (through the connection's
// CommandChannel), the process-wide services, and the connection as the
// burning engine sees it, for the commands that burn.
//
// The reply operations frame the final reply of a command: every command
// (and the admission) gets exactly one "OK" or "ERR" line; a final reply
// with no command pending is not sent and is logged. "CDRECORD" and
// "MKISOFS" lines reach the client only when it asked to see them.
//
// A context belongs to its connection (the Server), which creates it with
// its channel and runs every command on its own thread: nothing here is
// locked. The channel, the services and the connection must outlive it.
// It owns the open session, the temporary session ID and the project
// file; endConnection releases them.
//
// Layering: protocol; uses core, config, store and burn.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "burn/DiscInfo.h"
#include "burn/Options.h"
#include "core/String.h"
#include "protocol/CommandChannel.h"
#include "protocol/ConnectionServices.h"

namespace vel {

class BurnConnection;
class Session;

// What the client said of itself (system, user commands); "unknown" until
// it says otherwise.
struct ClientNames {
  ClientNames()
      : systemName("unknown"), systemDetail("unknown"), clientID("unknown"), clientUser("unknown") {}
  String systemName;
  String systemDetail;
  String clientID;
  String clientUser;
};

class CommandContext {
 public:
  static constexpr int kMaxReplyText = 8191;

  CommandContext(CommandChannel& channel, const ConnectionServices& services, BurnConnection& connection);
  // Calls endConnection. Never throws.
  ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  // Closes the session, removes a temporary session, closes the project
  // file. Never throws; a second call does nothing.
  void endConnection();

  const ConnectionServices& services() const { return services_; }
  // The connection as the burning engine and the queues see it.
  BurnConnection& connection() { return connection_; }

  // ---- Replies. The format is printf-style (never pass client text as
  // the format); the text is cut at its first line feed and at 8191 bytes.
  // A command (or the admission) is waiting for its final reply.
  void openCommand() { openCommands_++; }
  // The one final reply of the pending command; without one nothing is
  // sent and the fact is logged. What the session noticed on the way (a
  // track that holds no audio) goes ahead of it as an "INFO" line.
  void sendOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void finalReply(const char* tag, const char* format, va_list values);
  // An informational line "tag text"; suppressed when offline and for
  // "CDRECORD"/"MKISOFS" unless the client asked to see them.
  void message(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void vmessage(const char* tag, const char* format, va_list values);
  // The same for a heap String, which it always deletes; a text with a
  // line feed is not sent and logged instead.
  void toClient(const char* tag, String* text);
  // Sends every line of `file` as a "tag" line (a line longer than the
  // command line buffer goes out in pieces); the caller closes the file.
  void sendLines(const char* tag, FILE* file);
  // Once set, nothing more is sent to the client.
  void setOffline() { channel_.goOffline(); }
  bool isOffline() const { return channel_.isOffline(); }

  // ---- The current line, from the channel.
  // Words of the current line: 0 is the command, the arguments decoded.
  const char* word(int i) const { return channel_.word(i); }
  int argumentCount() const { return channel_.argumentCount(); }
  // The current line as logged (passwords masked).
  const char* line() const { return channel_.line(); }
  FILE* getInStream() { return channel_.getInStream(); }
  // Before reading `bytes` of upload data: sends the held replies unless
  // all of the data is already in the input buffer.
  void awaitData(long long bytes) { channel_.awaitData(bytes); }

  // ---- Checks for the handlers; each throws Exception*.
  // "Not logged in." while no account is logged in.
  void checkLogin();
  // "no open session" while no spool session is open.
  void checkSession();

  // ---- Who is connected.
  bool isLoggedIn() const { return loggedIn_; }
  // A login: the account's user ID.
  void logIn(const char* user);
  String& getUser() { return user_; }
  // The name the user's sessions and run logs go under: the account's ID
  // once logged in, else ":" + the anonymous name, which no account can
  // have (a login turns ":" into "_"), so the two never meet.
  std::string ownerName();
  String& getPeerName() { return peerName_; }
  ClientNames& clientNames() { return names_; }
  String& getClientUser() { return names_.clientUser; }
  // The command loop ends after the current command.
  void finish() { finished_ = true; }
  bool isFinished() const { return finished_; }

  // ---- The burn options and what the client asked to see.
  Options& getOptions() { return options_; }
  DiscInfo& getDiscInfo() { return discInfo_; }
  void setShowCdrecord() { showCdrecord_ = true; }
  void setShowMkisofs() { showMkisofs_ = true; }
  bool showsCdrecord() const { return showCdrecord_; }
  bool showsMkisofs() const { return showMkisofs_; }

  // ---- The spool session.
  Session* getSession() { return session_; }
  // Takes over `session`, just opened, as the open one (an open one is
  // closed first) and notes the opening time for the statistics.
  void adoptSession(Session* session);
  // Closes and deletes the open session, if any.
  void closeSession();
  // The session `openedID` was just opened: a temporary session left from
  // before with another ID is removed; `temporary` makes `openedID` the
  // temporary session, removed when the connection ends.
  void replaceTemporarySession(const char* openedID, bool temporary);
  time_t sessionOpenTime() const { return sessionOpenTime_; }
  // Counts announced upload bytes for the statistics.
  void countReceived(long long bytes);
  long long bytesReceived() const { return bytesReceived_; }

  // ---- The project being recorded, or null. startProject takes over
  // `file`.
  FILE* getProjectFile() { return projectFile_; }
  void startProject(FILE* file);
  void closeProjectFile();

 private:
  bool suppressed(const char* tag) const;
  void removeTemporarySession();

  CommandChannel& channel_;
  const ConnectionServices& services_;
  BurnConnection& connection_;
  int openCommands_;
  time_t sessionOpenTime_;
  long long bytesReceived_;
  String peerName_;
  ClientNames names_;
  String user_;
  bool loggedIn_;
  bool showCdrecord_;
  bool showMkisofs_;
  Options options_;
  DiscInfo discInfo_;
  Session* session_;
  String* temporarySessionID_;
  FILE* projectFile_;
  bool finished_;
};

}  // namespace vel
