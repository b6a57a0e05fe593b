// QuietConnection is a BurnConnection that sends its lines nowhere and has
// no session, queue, client input or run log: for code that needs a
// connection only for its records (options, medium record, drive indexes
// into drive tables of its own) and a place to send lines to. Subclasses override what they look at.
// One thread.
#pragma once

#include "burn/BurnConnection.h"
#include "burn/Drives.h"
#include "core/String.h"

namespace vel::test {

class QuietConnection : public BurnConnection {
 public:
  void message(const char*, const char*, ...) override {}
  void sendOK(const char*, ...) override {}
  void setOffline() override {}
  Options& getOptions() override { return options_; }
  DiscInfo& getDiscInfo() override { return discInfo_; }
  Session* getSession() override { return nullptr; }
  const char* userName() override { return "tester"; }
  const char* peerName() override { return "127.0.0.1"; }
  Drives& drives() override { return drives_; }
  String* newRunLogName() override { return new String("/dev/null"); }
  void recordResult(const char*, const char*) override {}
  void checkWriter(int) override {}
  void run_cdrecordBlank(const char*) override {}
  void writeDVD() override {}
  int getConnectionNumber() const override { return 1; }
  bool isOffline() const override { return false; }
  bool inputArrived(int) override { return false; }
  void sendRank(int) override {}

 private:
  Options options_;
  DiscInfo discInfo_;
  Drives drives_;
};

}  // namespace vel::test
