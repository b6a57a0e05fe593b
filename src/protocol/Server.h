// Server is the command session of one connection: it greets the client,
// admits or refuses it, reads one command line at a time from the same
// buffered stream that carries the uploaded data, dispatches the line
// through the command table and answers every command with exactly one
// final "OK" or "ERR" line after any number of "INFO", "HINT", "CDRECORD"
// or "MKISOFS" lines. Replies go to the descriptor directly, unbuffered,
// with one exception that saves a write and a wake-up per command for a
// client that pipelines (a folder of small files): a final reply waits
// while the next command line is already in the input buffer, and the
// replies so held leave in one write as soon as the session would wait
// for the client (no whole line buffered, upload data still to come, a
// wait for input, going offline, the end), before any other line, or once
// 16 KB are held.
//
// A command line holds at most kLineSize - 1 bytes before its line feed: a
// longer one is answered with one error and ends the connection, since
// where its data ends cannot be known and no piece of it may run. A
// connection that sends nothing for maxIdleSeconds while it waits for a
// line or for upload data is ended (the socket's receive time limit);
// waits for a queue or a burn poll and do not count.
//
// A Server belongs to its connection thread, which creates it on its stack
// (always as the subclass DVDplusRW), runs it and destroys it; all its
// commands, long uploads included, run on that thread, so its fields need
// no lock. Process-wide state it touches is locked where it lives: the
// open-connection count and the connection-number counter are atomics;
// the store, the accounts, the drives and the statistics have their own
// locks.
//
// It owns: the input stream (on a duplicate of the descriptor, which
// stays the socket's), the option record, the medium record, the open
// spool session, the temporary session ID and the open project file. The
// services record (store, accounts, drives) is the daemon's; the Server
// keeps a reference to it for its lifetime.
//
// The command handlers (the *Commands classes of the command table) see
// the connection only through the public part below: the words of the
// current line, the replies, the input stream, the options and the medium
// record, the spool session, the user and the client's names, the project
// file and the services.
//
// Layering: protocol includes core, config, store, burn and audio, never
// web or daemon: the services arrive in the ConnectionServices record, and
// what a higher layer must learn goes through hooks it installs.
#pragma once

#include <memory>
#include <string>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "burn/BurnConnection.h"
#include "core/OperationCounters.h"
#include "core/String.h"
#include "burn/DiscInfo.h"
#include "burn/Options.h"
#include "protocol/ConnectionServices.h"

namespace vel {

class Session;
struct Command;
struct ConnectionFigures;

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

class Server : public BurnConnection {
 public:
  static constexpr int kLineSize = 1024;
  static constexpr int kMaxWords = 5;
  static constexpr int kMaxReplyText = 8191;

  // Greets the client on `descriptor` and admits it (final reply
  // "connected") or refuses it (one error reply, finished is set).
  // `services` must outlive the Server. `peerName` names the client when
  // the descriptor cannot (a session carried over a local socket pair by
  // a transport beneath it); null when the descriptor is the client's.
  Server(int descriptor, const ConnectionServices& services, const char* peerName = nullptr);
  // Writes the connects line, closes the session, removes a temporary
  // session, closes the project file. Never throws.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The command loop: readCommand until finished.
  void run();
  // Reads and executes one command line; errors become the error reply.
  void readCommand();
  // Executes the line in lineStr. Throws Exception* for the error reply.
  void dispatch();
  // Keeps a copy of the line (mode 0600) under logDir/lineStr/ for
  // diagnosis: at most 1000 per process, and only the newest 100 dumps
  // of all processes stay.
  void saveLineStr();

  // Replies. The format is printf-style (never pass client text as the
  // format); the text is cut at its first line feed and at 8191 bytes.
  // sendOK and sendError are the one final reply of a command: without a
  // pending command nothing is sent and the fact is logged.
  void sendOK(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // An informational line "tag text"; suppressed when offline and for
  // "CDRECORD"/"MKISOFS" unless the client asked to see them.
  void message(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  // The same for a heap String, which it always deletes; a text with a
  // line feed is not sent and logged instead.
  void toClient(const char* tag, String* text);

  // Checks for the command handlers; each throws Exception*.
  // "Not logged in." while no account is logged in.
  void checkLogin();
  // "no open session" while no spool session is open.
  void checkSession();

  // The writer check of setMedium: throws the first writer's description +
  // " does not seem to be a DVD+RW writer" (DVD+RW and DVD+R) or "... a
  // <medium> writer" (the other DVD and BD media) when it cannot write
  // the medium.
  void checkWriter(int medium) override;
  // Blanking with cdrecord and the DVD write of the plain handler; the
  // DVD+RW handler overrides both.
  void run_cdrecordBlank(const char* mode) override;
  void writeDVD() override {}

  // The per-run log name "<logDir>/<user>/<T>.<NNN>" for the burning
  // engine, with the user name made safe as one path component. Raises the
  // run counter first. A new heap String (not temporary); caller deletes.
  String* newRunLogName() override;
  // Appends the sessions and CDinfos lines of one write attempt (kind "S",
  // "I" or "C"; text "OK" or the error message).
  void recordResult(const char* kind, const char* text) override;

  // QueueClient.
  int getConnectionNumber() const override { return connectionNumber_; }
  bool isOffline() const override { return offline_; }
  bool inputArrived(int seconds) override;
  void sendRank(int rank) override;

  // State for the burning engine and the tests.
  bool isFinished() const { return finished_; }
  bool isLoggedIn() const { return loggedIn_; }
  void setOffline() override;
  int getDescriptor() const { return descriptor_; }
  FILE* getInStream() { return inStream_; }
  Options& getOptions() override { return options_; }
  DiscInfo& getDiscInfo() override { return discInfo_; }
  Session* getSession() override { return session_; }
  // Closes and deletes the open session, if any.
  void closeSession();
  String& getUser() { return user_; }
  // The name the user's sessions and run logs go under: the account's ID
  // once logged in, else ":" + the anonymous name, which no account can
  // have (a login turns ":" into "_"), so the two never meet.
  std::string ownerName();
  const char* userName() override { return user_.c_str(); }
  const char* peerName() override { return peerName_.c_str(); }
  Drives& drives() override;
  String& getPeerName() { return peerName_; }
  String& getClientUser() { return names_.clientUser; }
  bool showsCdrecord() const { return showCdrecord_; }
  bool showsMkisofs() const { return showMkisofs_; }

  // Number of Server objects alive in the process.
  static int openConnections();

  // ---- The command handlers' view of the connection.
  // Words of the current line: 0 is the command, the arguments decoded.
  const char* word(int i) const { return words_[i]; }
  int argumentCount() const { return wordCount_ > 0 ? wordCount_ - 1 : 0; }
  // The current line as logged (passwords masked).
  const char* line() const { return lineStr_; }
  const ConnectionServices& services() const { return services_; }
  // The command loop ends after the current command.
  void finish() { finished_ = true; }
  ClientNames& clientNames() { return names_; }
  // A login: the account's user ID.
  void logIn(const char* user);
  void setShowCdrecord() { showCdrecord_ = true; }
  void setShowMkisofs() { showMkisofs_ = true; }
  // Counts announced upload bytes for the statistics.
  void countReceived(long long bytes) {
    bytesReceived_ += bytes;
    operationCounters.countUpload(bytes);
  }
  // Before reading `bytes` of upload data: sends the held replies unless
  // all of the data is already in the input buffer.
  void awaitData(long long bytes);
  // Sends the held final replies.
  void flushReplies();
  // Takes over `session`, just opened, as the open one (an open one is
  // closed first) and notes the opening time for the statistics.
  void adoptSession(Session* session);
  // The session `openedID` was just opened: a temporary session left from
  // before with another ID is removed; `temporary` makes `openedID` the
  // temporary session, removed when the connection ends.
  void replaceTemporarySession(const char* openedID, bool temporary);
  // The project being recorded, or null. startProject takes over `file`.
  FILE* getProjectFile() { return projectFile_; }
  void startProject(FILE* file);
  void closeProjectFile();
  // Sends every line of `file` as a "tag" line (a line longer than the
  // command line buffer goes out in pieces); the caller closes the file.
  void sendLines(const char* tag, FILE* file);

 private:
  enum class LineRead { kWhole, kTooLong, kEnd };
  // The one error reply to a line that is not run; the connection ends.
  void refuseLine(const char* reason);
  // Waits up to the idle bound for the next command; false (logged) when
  // none began to arrive.
  bool awaitCommand();
  // One command line into lineStr_. kTooLong: the line did not fit in the
  // buffer (its first kLineSize - 1 bytes were read); kEnd: the input
  // ended, failed or stayed silent past the idle bound mid-line.
  LineRead readLine();
  // True (logged) when the input stream failed: an error or the idle
  // bound in the middle of a line.
  bool readFailed();
  // The receive time limit of the socket (maxIdleSeconds).
  void setIdleBound();
  void pruneLineDumps(const std::string& directory);
  void greet();
  void sendCapabilityHints();
  void sendGreetingFile();
  void admit();
  void lookUpPeer(const char* given);
  // Reads and drops the bytes an upload line announced (see
  // CommandFacts::dataSizeWord) when that line is refused before its
  // handler runs.
  void drainAnnouncedData(const Command* command);
  void splitWords();
  void decodeWords();
  void hidePasswords(const Command* command);
  // lineStr_ from the words, those from `maskedFrom` on masked.
  void rebuildLine(int maskedFrom);
  void logCommandLine(const Command* command);
  // Adds "tag text\n" (text cut at its first line feed) to the held
  // replies; they are written at once unless `final` and the next command
  // line is already buffered.
  void writeLine(const char* tag, const char* text, bool final = false);
  void finalReply(const char* tag, const char* format, va_list values);
  bool suppressed(const char* tag) const;
  void removeTemporarySession();
  void recordConnection();
  // The connection's figures for the statistics; the texts point into
  // this Server's Strings.
  ConnectionFigures figures();

  int connectionNumber_;
  // This connection's place in the open-connection count when it arrived
  // (itself included): admission rests on it, not on the count read again
  // later, which connections arriving together would all see at its
  // highest.
  int admissionPlace_;
  time_t connectionStart_;
  time_t sessionOpenTime_;
  int descriptor_;
  // The stream's buffer; released after the stream is closed.
  std::unique_ptr<char[]> inBuffer_;
  FILE* inStream_;
  // Replies not yet written (see writeLine).
  std::string heldReplies_;
  char lineStr_[kLineSize];
  int runCounter_;
  // maxIdleSeconds when the connection arrived; 0: no bound.
  int idleSeconds_;
  long long bytesReceived_;
  int openCommands_;
  bool offline_;
  const ConnectionServices& services_;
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
  char words_[kMaxWords][kLineSize];
  int wordCount_;
};

}  // namespace vel
