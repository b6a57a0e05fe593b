// Shared helpers of the store tests: a private spool and export directory
// with the store's limits (limits_, set before store() first builds it), a connection stand-in that
// waits on a real socket, and input streams that hold announced data
// followed by the next command line.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/WavInfo.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/PathOps.h"
#include "core/QueueClient.h"
#include "core/StreamUtil.h"
#include "store/Session.h"
#include "store/Store.h"
#include "support/ErrorOf.h"
#include "support/ServerFixture.h"

namespace vel::test {

// A connection as the queues see it: its input is one end of a socket
// pair, so a byte written to the other end cancels its wait.
class TestClient : public QueueClient {
 public:
  explicit TestClient(int number) : number_(number) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) abort();
    input_ = fdopen(fds_[0], "r");
  }
  ~TestClient() override {
    fclose(input_);
    close(fds_[1]);
  }
  int getConnectionNumber() const override { return number_; }
  bool isOffline() const override { return offline; }
  bool inputArrived(int seconds) override { return waitReadable(input_, seconds) != 0; }
  void sendRank(int rank) override {
    std::lock_guard<std::mutex> guard(lock_);
    ranks_.push_back(rank);
  }
  void sendLine() {
    if (::write(fds_[1], "x\n", 2) != 2) abort();
  }
  std::vector<int> ranks() {
    std::lock_guard<std::mutex> guard(lock_);
    return ranks_;
  }
  bool offline = false;

 private:
  int number_;
  int fds_[2];
  FILE* input_;
  std::mutex lock_;
  std::vector<int> ranks_;
};

// A stream that holds `data` and then the line "NEXT": what a client sends
// for an upload followed by its next command.
inline FILE* uploadStream(const std::string& data) {
  FILE* stream = tmpfile();
  fwrite(data.data(), 1, data.size(), stream);
  fputs("NEXT\n", stream);
  rewind(stream);
  return stream;
}

// What is left in the stream.
inline std::string restOf(FILE* stream) {
  std::string rest;
  int c;
  while ((c = getc(stream)) != EOF) rest += static_cast<char>(c);
  return rest;
}

class SpoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = root_ / "spool";
    export_ = root_ / "export";
    mkdir(spool_.c_str(), 0700);
    mkdir(export_.c_str(), 0700);
    limits_.spoolDir = spool_;
    limits_.maxOpenSessions = 4;
    limits_.maxOpenConnections = 10;
    limits_.maxMBytesInSpoolDir = 1000;
    limits_.maxMBytesPerSession = 100;
    limits_.reservedMBytes = 0;
    limits_.imageOnTheFly = true;
    limits_.removeSessions = false;
    Session::setConverterFactory(nullptr);
    Session::setCDFormatCheck(&isCDFormatFile);
  }
  void TearDown() override { store_.reset(); }
  Store& store() {
    if (!store_) store_ = std::make_unique<Store>(limits_);
    return *store_;
  }
  std::unique_ptr<Session> open(TestClient& client, const char* user, const char* name,
                                bool fresh = true) {
    return std::unique_ptr<Session>(store().createSession(&client, user, name, fresh));
  }
  // Uploads `size` bytes as file `name` and checks the stream is in step.
  void upload(Session& session, const char* name, size_t size) {
    FILE* in = uploadStream(std::string(size, 'u'));
    session.putFile(in, name, static_cast<long long>(size), -1, 0);
    EXPECT_EQ("NEXT\n", restOf(in));
    fclose(in);
  }
  std::string sessionPath(const char* name) { return spool_ + "/" + name; }

  TempDir root_;
  std::string spool_, export_;
  StoreLimits limits_;
  std::unique_ptr<Store> store_;
};

}  // namespace vel::test
