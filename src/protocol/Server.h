// Server is the command session of one connection: it greets the client,
// admits or refuses it, reads one command line at a time through its
// CommandChannel, dispatches the line through the command table and runs
// its handler with the connection's CommandContext. Every command is
// answered with exactly one final "OK" or "ERR" line after any number of
// "INFO", "HINT", "CDRECORD" or "MKISOFS" lines (the framing is the
// context's, the holding of replies for a pipelining client the
// channel's).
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
// the store, the accounts, the queues and the statistics have their own
// locks.
//
// It owns its channel (the input stream, on a duplicate of the
// descriptor, which stays the socket's) and its context (the option and
// medium records, the open spool session, the temporary session ID, the
// project file). The services record (store, accounts, queues) is the
// daemon's; the Server keeps a reference to it for its lifetime. To the
// burning engine and the queues the Server is the BurnConnection; those
// operations go to the context and the channel.
//
// Layering: protocol includes core, config, store, burn and audio, never
// web or daemon: the services arrive in the ConnectionServices record, and
// what a higher layer must learn goes through hooks it installs.
#pragma once

#include <string>

#include <ctime>

#include "burn/BurnConnection.h"
#include "burn/DiscInfo.h"
#include "burn/Options.h"
#include "core/String.h"
#include "protocol/CommandChannel.h"
#include "protocol/CommandContext.h"
#include "protocol/ConnectionServices.h"

namespace vel {

class Session;
struct Command;
struct ConnectionFigures;

class Server : public BurnConnection {
 public:
  static constexpr int kLineSize = CommandChannel::kLineSize;
  static constexpr int kMaxWords = CommandChannel::kMaxWords;
  static constexpr int kMaxReplyText = CommandContext::kMaxReplyText;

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
  // Executes the line in the channel's line buffer. Throws Exception* for
  // the error reply.
  void dispatch();
  // Keeps a copy of the line (mode 0600) under logDir/lineStr/ for
  // diagnosis: at most 1000 per process, and only the newest 100 dumps
  // of all processes stay.
  void saveLineStr();

  // The handlers' view of the connection.
  CommandContext& context() { return context_; }

  // Replies (see CommandContext).
  void sendOK(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void message(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void toClient(const char* tag, String* text) { context_.toClient(tag, text); }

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
  bool isOffline() const override { return context_.isOffline(); }
  bool inputArrived(int seconds) override { return channel_.inputArrived(seconds); }
  void sendRank(int rank) override;

  // BurnConnection.
  void setOffline() override { context_.setOffline(); }
  Options& getOptions() override { return context_.getOptions(); }
  DiscInfo& getDiscInfo() override { return context_.getDiscInfo(); }
  Session* getSession() override { return context_.getSession(); }
  const char* userName() override { return context_.getUser().c_str(); }
  const char* peerName() override { return context_.getPeerName().c_str(); }
  WaitingQueue* writerQueue() override { return services_.writerQueue; }
  WaitingQueue* readerQueue() override { return services_.readerQueue; }

  bool isFinished() const { return context_.isFinished(); }
  int getDescriptor() const { return channel_.getDescriptor(); }

  // Number of Server objects alive in the process.
  static int openConnections();

 private:
  // The one error reply to a line that is not run; the connection ends.
  void refuseLine(const char* reason);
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
  void hidePasswords(const Command* command);
  void logCommandLine(const Command* command);
  void recordConnection();
  // The connection's figures for the statistics; the texts point into
  // the context's Strings.
  ConnectionFigures figures();

  int connectionNumber_;
  // This connection's place in the open-connection count when it arrived
  // (itself included): admission rests on it, not on the count read again
  // later, which connections arriving together would all see at its
  // highest.
  int admissionPlace_;
  time_t connectionStart_;
  int runCounter_;
  const ConnectionServices& services_;
  CommandChannel channel_;
  CommandContext context_;
};

}  // namespace vel
