// A BurnConnection for unit tests of the engine's functions: it records
// every line the engine sends ("TAG text", the final reply as "OK text"),
// every statistics call, and answers the input check from a script. Its
// queues are its own. The configuration is pointed at the build's drive
// emulator (one writer 0,0,0 on /dev/scd0, one reader 0,1,0 on /dev/scd1)
// in a private state directory by useEmulator(). Unless a test takes a
// snapshot itself (takeSettings, which ends the live view), the engine
// sees the configuration as it stands at each step, so a test may change
// a setting between two engine calls.
//
// One test thread owns it; a test may run the engine on a thread of its
// own and read the lines sent meanwhile through tagged(), so the line list
// is guarded.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "burn/BurnConnection.h"
#include "burn/DiscOperations.h"
#include "core/WaitingQueue.h"
#include "config/Config.h"
#include "core/String.h"
#include "burn/BurnServer.h"
#include "support/ServerFixture.h"

namespace vel::test {

class FakeConnection : public BurnConnection {
 public:
  explicit FakeConnection(int number = 1) : number_(number), writers_(8), readers_(8) {
    options_.reset(config.defaultSpeed);
  }

  const BurnSettings& settings() override {
    if (!liveSettings) return BurnConnection::settings();
    live_ = BurnSettings::take(config);
    return live_;
  }
  void takeSettings(Config& from) {
    liveSettings = false;
    BurnConnection::takeSettings(from);
  }

  void message(const char* tag, const char* format, ...) override {
    if (offline_) return;
    char text[8192];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    std::string line = std::string(tag) + " " + text;
    record(line);
    if (onMessage) onMessage(line);
  }
  void sendOK(const char* format, ...) override {
    char text[8192];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    record(std::string("OK ") + text);
  }
  void setOffline() override { offline_ = true; }
  Options& getOptions() override { return options_; }
  DiscInfo& getDiscInfo() override { return discInfo_; }
  Session* getSession() override { return session; }
  const char* userName() override { return "tester"; }
  const char* peerName() override { return "127.0.0.1"; }
  WaitingQueue* writerQueue() override { return sharedWriters != nullptr ? sharedWriters : &writers_; }
  WaitingQueue* readerQueue() override { return &readers_; }
  String* newRunLogName() override { return new String(runLog.c_str()); }
  void recordResult(const char* kind, const char* text) override {
    results.push_back(std::string(kind) + " " + text);
  }
  void checkWriter(int) override {}
  void run_cdrecordBlank(const char* mode) override { vel::run_cdrecordBlank(*this, mode); }
  void writeDVD() override {}

  int getConnectionNumber() const override { return number_; }
  bool isOffline() const override { return offline_; }
  // The script decides; by default nothing arrives, after a short pause
  // that stands in for the wait.
  bool inputArrived(int /*seconds*/) override {
    if (input) return input();
    usleep(20000);
    return false;
  }
  void sendRank(int rank) override { message("HINT", "rank %d", rank); }

  // The lines sent, with one tag ("HINT") stripped.
  std::vector<std::string> tagged(const std::string& tag) const {
    std::vector<std::string> found;
    std::lock_guard<std::mutex> hold(linesLock_);
    for (const std::string& line : lines) {
      if (line.compare(0, tag.size() + 1, tag + " ") == 0) found.push_back(line.substr(tag.size() + 1));
    }
    return found;
  }

  std::vector<std::string> lines;
  std::vector<std::string> results;
  std::function<bool()> input;
  // Called with each line sent (the user's side: inserting a disc when
  // asked, for instance).
  std::function<void(const std::string&)> onMessage;
  std::string runLog = "/dev/null";
  WaitingQueue* sharedWriters = nullptr;
  // The open spool session, if a test gives one (not owned).
  Session* session = nullptr;
  bool liveSettings = true;

 private:
  void record(const std::string& line) {
    std::lock_guard<std::mutex> hold(linesLock_);
    lines.push_back(line);
  }

  mutable std::mutex linesLock_;
  int number_;
  bool offline_ = false;
  BurnSettings live_;
  Options options_;
  DiscInfo discInfo_;
  WaitingQueue writers_;
  WaitingQueue readers_;
};

// Points the configuration at the emulator in `state` (its state
// directory, also set in this process's environment for the tools).
inline void useEmulator(const std::string& state) {
  setenv("VEL_EMULATOR_DIR", state.c_str(), 1);
  config.setActiveValue("cdrecordPath", (kEmulatorBinDir + "/cdrecord-dummy").c_str());
  config.setActiveValue("cdrdaoPath", (kEmulatorBinDir + "/cdrdao-dummy").c_str());
  Config::setText(config.writers[0], "0,0,0");
  Config::setText(config.writerRawDevice[0], "/dev/scd0");
  Config::setText(config.writerType[0], "VELEMU DVD+RW-EMULATOR 1.00");
  Config::setText(config.readers[0], "0,1,0");
  Config::setText(config.readerRawDevice[0], "/dev/scd1");
  config.numberOfWriters = 1;
  config.numberOfReaders = 1;
  config.ejectOnReservation = false;
  config.ejectOnDone = false;
  config.waitForCD = 1;
  setDiscCheckPauseMsForTesting(10);
}

// Runs the emulator's control command with `words`; its exit status.
inline int emulator(std::vector<std::string> words) {
  words.insert(words.begin(), kEmulatorBinDir + "/Velemu");
  return runProgram(words).status;
}

}  // namespace vel::test
