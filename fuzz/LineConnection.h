// A connection for the burn_output target: the engine's line followers
// send their lines through it as they would to a client (each formatted
// into a bounded buffer, then dropped) and find its medium record and
// options. No session, no queues; it holds writer 0 of the drive table.
// One thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "burn/BurnConnection.h"

namespace vel::fuzz {

class LineConnection : public BurnConnection {
 public:
  LineConnection() { writerIndex = 0; }

  void message(const char* tag, const char* format, ...) override {
    va_list values;
    va_start(values, format);
    send(tag, format, values);
    va_end(values);
  }
  void sendOK(const char* format, ...) override {
    va_list values;
    va_start(values, format);
    send("OK", format, values);
    va_end(values);
  }
  void setOffline() override {}
  Options& getOptions() override { return options_; }
  DiscInfo& getDiscInfo() override { return discInfo_; }
  Session* getSession() override { return nullptr; }
  const char* userName() override { return "fuzz"; }
  const char* peerName() override { return "127.0.0.1"; }
  WaitingQueue* writerQueue() override { return nullptr; }
  WaitingQueue* readerQueue() override { return nullptr; }
  String* newRunLogName() override { return nullptr; }
  void recordResult(const char*, const char*) override {}
  void checkWriter() override {}
  void run_cdrecordBlank(const char*) override {}
  void writeDVD() override {}
  int getConnectionNumber() const override { return 1; }
  bool isOffline() const override { return false; }
  bool inputArrived(int) override { return false; }
  void sendRank(int) override {}

  // Bytes of the lines sent so far.
  size_t sentBytes() const { return sent_; }

 private:
  void send(const char* tag, const char* format, va_list values) {
    char text[8192];
    int length = vsnprintf(text, sizeof text, format, values);
    if (length > 0) sent_ += static_cast<size_t>(length);
    sent_ += strlen(tag) + 1;
  }

  Options options_;
  DiscInfo discInfo_;
  size_t sent_ = 0;
};

}  // namespace vel::fuzz
