// Final replies that are ready leave together while further command lines
// wait in the input buffer, and never wait when the session would wait
// for the client. In process: a DVDplusRW session on a SOCK_SEQPACKET
// socket pair, where every write of the server arrives as one message, so
// the test sees how many writes carried the replies.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogSettings.h"
#include "config/Config.h"
#include "protocol/DVDplusRW.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

class ReplyBatching : public ::testing::Test {
 protected:
  void SetUp() override {
    useLogDir(logDir_.path().c_str());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0);
    server_ = std::make_unique<DVDplusRW>(ends_[0], services_);
    std::vector<std::string> greeting = messages(0);
    ASSERT_FALSE(greeting.empty());
    EXPECT_NE(greeting.back().find("OK connected\n"), std::string::npos);
  }
  void TearDown() override {
    server_.reset();
    close(ends_[0]);
    close(ends_[1]);
  }

  void send(const std::string& data) {
    ASSERT_EQ(write(ends_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The server's writes that arrive within `timeoutMs`, one string each.
  std::vector<std::string> messages(int timeoutMs) {
    std::vector<std::string> all;
    char piece[65536];
    pollfd entry = {ends_[1], POLLIN, 0};
    while (poll(&entry, 1, timeoutMs) > 0) {
      ssize_t n = read(ends_[1], piece, sizeof piece);
      if (n <= 0) break;
      all.emplace_back(piece, static_cast<size_t>(n));
      timeoutMs = 0;
    }
    return all;
  }

  TempDir logDir_;
  ConnectionServices services_;
  int ends_[2];
  std::unique_ptr<DVDplusRW> server_;
};

TEST_F(ReplyBatching, RepliesToBufferedCommandsLeaveInOneWrite) {
  send("noop\nNOOP\nsetSpeed 99\nnoop\n");
  for (int i = 0; i < 3; i++) {
    server_->readCommand();
    EXPECT_TRUE(messages(0).empty()) << "a reply left while line " << i + 2 << " waited";
  }
  server_->readCommand();
  EXPECT_EQ(messages(0),
            (std::vector<std::string>{"OK \nOK \nERR missing or invalid argument\nOK \n"}));
}

TEST_F(ReplyBatching, ALoneCommandIsAnsweredAtOnce) {
  for (int i = 0; i < 3; i++) {
    send("noop\n");
    server_->readCommand();
    EXPECT_EQ(messages(0), (std::vector<std::string>{"OK \n"})) << i;
  }
}

TEST_F(ReplyBatching, HeldRepliesLeaveBeforeTheSessionWaitsForUploadData) {
  // The putFile line is buffered behind noop, but its data is not all
  // there: the noop's reply must not wait for the rest of it.
  send("noop\nputFile a 10 644 0\n12345");
  server_->readCommand();
  EXPECT_TRUE(messages(0).empty());
  std::thread upload([&] { server_->readCommand(); });
  std::vector<std::string> first = messages(10000);
  send("67890");
  upload.join();
  EXPECT_EQ(first, (std::vector<std::string>{"OK \n"}));
  std::vector<std::string> second = messages(0);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].rfind("ERR ", 0), 0u) << second[0];
  // The stream stayed in step.
  send("noop\n");
  server_->readCommand();
  EXPECT_EQ(messages(0), (std::vector<std::string>{"OK \n"}));
}

TEST_F(ReplyBatching, HeldRepliesLeaveOnce16KBAreHeld) {
  // Short lines with longer answers: the replies of one buffer of lines
  // pass the bound long before the buffer is used up.
  const int kLines = 1300;
  std::string lines;
  for (int i = 0; i < kLines; i++) lines += "ab\n";
  send(lines);
  for (int i = 0; i < kLines; i++) server_->readCommand();
  std::vector<std::string> writes = messages(0);
  ASSERT_GT(writes.size(), 1u) << "26 KB of replies left in one write";
  size_t replies = 0;
  for (const std::string& write : writes) {
    EXPECT_LE(write.size(), 16384u + 64u);
    for (char c : write) replies += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(replies, static_cast<size_t>(kLines));
  EXPECT_EQ(writes[0].substr(0, 20), "ERR unknown command\n");
}

TEST_F(ReplyBatching, TheLastReplyLeavesWhenTheClientQuits) {
  send("noop\nquit\n");
  server_->run();
  EXPECT_EQ(messages(0), (std::vector<std::string>{"OK \nOK \n"}));
}

}  // namespace
}  // namespace vel::test
