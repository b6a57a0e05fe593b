// BurnConnection is what the burning engine sees of one command
// connection: the replies and progress lines to its client, its option and
// medium records, its open spool session, the drives it holds and the
// times of its burn. The command session (Server, in protocol/) implements
// it; the engine's units in burn/ take a BurnConnection& and never include
// anything from protocol/, so the include arrows run protocol -> burn only.
//
// The three virtual operations that the DVD+RW connection handler
// overrides (the writer check, blanking, the DVD write) are declared here,
// so the burn flow reaches the DVD code through the connection it was given.
//
// A connection belongs to its connection thread: everything here is used
// by that one thread, nothing is locked.
//
// Layering: burn includes core, config and store, never protocol.
#pragma once

#include <ctime>

#include "burn/BurnSettings.h"
#include "burn/DiscInfo.h"
#include "burn/Options.h"
#include "core/QueueClient.h"

namespace vel {

class Config;
class Session;
class String;
class WaitingQueue;

class BurnConnection : public QueueClient {
 public:
  ~BurnConnection() override = default;

  // An informational line "tag text" to the client (INFO, HINT, CDRECORD,
  // MKISOFS, Velverify); printf-style, never pass client text as the
  // format. Suppressed when offline and for CDRECORD/MKISOFS unless the
  // client asked to see them.
  virtual void message(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  // The one final "OK" reply of the running command (the engine sends it
  // itself for "burning offline" and for its success text).
  virtual void sendOK(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // Once set, nothing more is sent to the client and its input no longer
  // cancels waits.
  virtual void setOffline() = 0;

  virtual Options& getOptions() = 0;
  virtual DiscInfo& getDiscInfo() = 0;
  // The open spool session, or null.
  virtual Session* getSession() = 0;
  // The logged-in (or anonymous) user name shown in the image's publisher
  // and on the status page, and the peer's address.
  virtual const char* userName() = 0;
  virtual const char* peerName() = 0;

  // The process-wide waiting queues for writers and readers.
  virtual WaitingQueue* writerQueue() = 0;
  virtual WaitingQueue* readerQueue() = 0;

  // The per-run log name for a tool run; a new heap String, caller deletes.
  virtual String* newRunLogName() = 0;
  // Appends the statistics lines of one write attempt (kind "S", "I" or
  // "C"; text "OK" or the error message).
  virtual void recordResult(const char* kind, const char* text) = 0;

  // The operations the DVD+RW handler overrides. The plain forms: the
  // writer check refuses, blanking runs cdrecord, the DVD write does
  // nothing. `medium` is a DVD or BD medium code (Options.h).
  virtual void checkWriter(int medium) = 0;
  virtual void run_cdrecordBlank(const char* mode) = 0;
  virtual void writeDVD() = 0;

  // The settings of the running disc operation: copied from `from` by
  // whoever starts the operation (the burn, blank and copy commands), so a
  // reload meanwhile changes nothing the operation reads. The engine reads
  // the configuration only through settings().
  void takeSettings(Config& from) { settings_ = BurnSettings::take(from); }
  virtual const BurnSettings& settings() { return settings_; }

  // Drives held by this connection: indexes into the drive tables and the
  // configured device lists, -1 when none.
  int readerIndex = -1;
  int writerIndex = -1;
  // Set when a burn begins (publisher text) and when each write begins.
  time_t burnStartTime = 0;
  time_t writeStartTime = 0;

 private:
  BurnSettings settings_;
};

}  // namespace vel
