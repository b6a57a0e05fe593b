// Status produces the status page's sections and the about page, keeps
// the list of the last ten burn results with the totals since this start
// and before it, and starts the status port's thread. One global
// `status`, constructed before main.
//
// Threads: the sections are built on HTTP connection threads while
// command connections change the drive tables, the store and the results.
// The results list and its five counters are guarded by the results lock,
// taken by addResult, resultsSection and statisticsSection; addResult is
// called with the sessions-file lock held (that lock is always taken
// first). The drive tables and the store figures are single words read
// without locks; they may be a moment old.
//
// The configuration is the one it was constructed with (the global
// `status` is made with the server's): the rest of the web side reads the
// settings through config() too, so no web code reads a settings object
// it was not handed. A reload changes the settings in place, so the pages
// show them as they are now.
//
// What the page needs from above the web layer reaches it through what
// the daemon installs at start-up: the drive set, the store, once it
// exists, and the routine that sets up the services held back by a
// configuration error.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/String.h"

namespace vel {

class Config;
class DriveTable;
class Drives;
class Exception;
class Store;

class Status {
 public:
  static constexpr int kMaxResults = 10;
  // Line buffer for reading the sessions file.
  static constexpr int kLineSize = 4096;

  explicit Status(Config& settings);
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Reads the sessions file of the log directory into the results and the
  // totals before this start; then, when statusPortNo is not 0, starts the
  // status server thread. Called once, after the first reload.
  void init();
  // Reads one sessions file; the counts found become the "before" totals.
  void readSessionsFile(const char* path);

  // Adds one burn result: `date` YYYYMMDD, `time` hh:mm:ss, `user`,
  // `kilobytes` written, `result` "OK" or the error text. The texts are
  // shown escaped.
  void addResult(const char* date, const char* time, const char* user, int kilobytes,
                 const char* result);

  // The sections; each a new heap String (not temporary) of HTML that the
  // caller deletes.
  String* configErrorSection();
  String* readersSection();
  String* connectionsSection();
  String* resultsSection();
  String* storeSection();
  String* statisticsSection();
  String* writersSection();
  String* aboutPage();

  // The section for a pending configuration error: message, the advice
  // with its first [...] in a grey box, and the hint to reload. A new heap
  // String (not temporary), caller deletes.
  static String* formatConfigError(Exception& error);

  // Installed by the daemon: the spool store once it exists, and what to
  // run when a reload from the page has cleared a configuration error.
  void setStore(Store* store) { store_ = store; }
  void setServiceStarter(void (*starter)()) { serviceStarter_ = starter; }

  // One of the last results as plain texts, for /status.json; the user
  // is kept as given and shown only while showUsers is on.
  struct ResultFacts {
    int number;
    std::string date;
    std::string time;
    std::string user;
    int kilobytes;
    std::string result;
  };
  struct Totals {
    int okNow;
    int okBefore;
    int megabytesNow;
    int megabytesBefore;
  };
  // Copies of the last results (the newest first) and the totals, taken
  // under the results lock.
  void copyResults(std::vector<ResultFacts>& results, Totals& totals);

  // Installed by the daemon before the status port starts: the server's
  // drive set, whose tables and writer queue the pages show (not owned).
  // Until one is installed the pages show every drive free and no queue.
  void setDrives(Drives* drives) { drives_ = drives; }
  const Drives& drives() const;
  // Connections waiting for a writer: those in the writer queue beyond
  // the configured writers (the holders of a writer stay in the queue
  // until they are done).
  int writersWaiting();
  Store* getStore() const { return store_.load(); }
  // What a page view does while a configuration error is pending (read
  // the configuration again; once mended, set up the services); then the
  // error's message, or false when none is pending.
  bool pendingConfigError(std::string& message);

  // The settings the pages show and obey.
  Config& config() const { return config_; }

  // Forgets all results and totals (tests).
  void clearResults();

 private:
  String* errorText();
  void reloadWhileErrorPending();
  void appendWriterRow(String& section, const DriveTable& writers, int index) const;

  Config& config_;
  std::atomic<Store*> store_;
  std::atomic<Drives*> drives_;
  std::atomic<void (*)()> serviceStarter_;
  std::mutex servicesLock_;

  std::mutex resultsLock_;
  String* results_[kMaxResults];
  ResultFacts facts_[kMaxResults];
  int resultCount_;
  int resultsAdded_;
  int okNow_;
  int okBefore_;
  int megabytesNow_;
  int megabytesBefore_;
};

extern Status status;

}  // namespace vel
