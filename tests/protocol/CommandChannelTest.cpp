// The command channel on its own, without a server: a CommandChannel on
// one end of a SOCK_SEQPACKET socket pair, the test as the client on the
// other. Every write of the channel arrives as one message, so the tests
// see how many writes carried the replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/CommandChannel.h"

namespace vel::test {
namespace {

using Read = CommandChannel::LineRead;

class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0);
    channel_ = std::make_unique<CommandChannel>(ends_[0]);
    ASSERT_TRUE(channel_->isOpen());
  }
  void TearDown() override {
    channel_.reset();
    if (ends_[0] >= 0) close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }

  void send(const std::string& data) {
    ASSERT_EQ(write(ends_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The client has said all it will say.
  void endInput() { ASSERT_EQ(shutdown(ends_[1], SHUT_WR), 0); }
  // The channel's writes so far, one string each.
  std::vector<std::string> writes() {
    std::vector<std::string> all;
    std::vector<char> piece(1 << 17);
    pollfd entry = {ends_[1], POLLIN, 0};
    while (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
      ssize_t n = read(ends_[1], piece.data(), piece.size());
      if (n <= 0) break;
      all.emplace_back(piece.data(), static_cast<size_t>(n));
    }
    return all;
  }
  // Reads one line and answers it with a final reply, as a command does.
  void answer(const char* tag, const char* text) {
    ASSERT_EQ(channel_->readLine(), Read::kWhole);
    channel_->sendFinalLine(tag, text);
  }

  int ends_[2] = {-1, -1};
  std::unique_ptr<CommandChannel> channel_;
};

struct LineCase {
  const char* name;
  std::string input;
  bool endsAfterInput;
  // What each readLine gives, in turn: the result and the line.
  std::vector<std::pair<Read, std::string>> reads;
};

const std::string kLongest(CommandChannel::kLineSize - 1, 'a');

const LineCase kLineCases[] = {
    {"plain lines", "noop\nquit\n", false, {{Read::kWhole, "noop"}, {Read::kWhole, "quit"}}},
    {"carriage return cuts the line",
     "noop\r\nuser a\rb\n",
     false,
     {{Read::kWhole, "noop"}, {Read::kWhole, "user a"}}},
    {"the longest line", kLongest + "\nnoop\n", false, {{Read::kWhole, kLongest}, {Read::kWhole, "noop"}}},
    {"one byte too long", kLongest + "b\nnoop\n", false, {{Read::kTooLong, kLongest}}},
    {"far too long",
     std::string(5000, 'c') + "\n",
     false,
     {{Read::kTooLong, std::string(kLongest.size(), 'c')}}},
    {"longest line at the end of input", kLongest, true, {{Read::kWhole, kLongest}, {Read::kEnd, ""}}},
    {"last line without line feed",
     "noop\nquit",
     true,
     {{Read::kWhole, "noop"}, {Read::kWhole, "quit"}, {Read::kEnd, ""}}},
    {"empty line and end", "\n", true, {{Read::kWhole, ""}, {Read::kEnd, ""}}},
    {"nothing", "", true, {{Read::kEnd, ""}}},
};

TEST_F(CommandChannelTest, ReadsLinesWithinTheBound) {
  for (const LineCase& c : kLineCases) {
    TearDown();
    SetUp();
    // A long input arrives in pieces, as from a network.
    for (size_t at = 0; at < c.input.size(); at += 700) send(c.input.substr(at, 700));
    if (c.endsAfterInput) endInput();
    for (size_t i = 0; i < c.reads.size(); i++) {
      EXPECT_EQ(channel_->readLine(), c.reads[i].first) << c.name << ", read " << i;
      if (c.reads[i].first != Read::kEnd) {
        EXPECT_EQ(channel_->line(), c.reads[i].second) << c.name << ", read " << i;
      }
    }
  }
}

TEST_F(CommandChannelTest, FindsControlCharactersOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"noop", false}, {"a\tb", true}, {"a\x01", true}, {"a\x1f", true}, {"M\xc3\xbcller \x7f\xff", false},
      {" ", false},
  };
  for (const auto& [line, control] : cases) send(line + "\n");
  for (const auto& [line, control] : cases) {
    ASSERT_EQ(channel_->readLine(), Read::kWhole) << line;
    EXPECT_EQ(channel_->lineHasControlCharacters(), control) << line;
  }
}

struct WordCase {
  std::string line;
  int protocol;
  std::vector<std::string> words;
};

TEST_F(CommandChannelTest, SplitsAndDecodesWords) {
  const WordCase cases[] = {
      {"noop", 4, {"noop"}},
      {"   ", 4, {}},
      {"", 4, {}},
      {"  putFile   a  10 644   0  ", 4, {"putFile", "a", "10", "644", "0"}},
      // Words beyond the fifth are ignored.
      {"a b c d e f g", 4, {"a", "b", "c", "d", "e"}},
      // Only the arguments are decoded, as the protocol version says.
      {"mk%41 my%20disc caf%u00e9", 4, {"mk%41", "my disc", "caf\xc3\xa9"}},
      {"mkdir a\\_b c\\\\d", 3, {"mkdir", "a b", "c\\d"}},
      {"mkdir my%20disc", 3, {"mkdir", "my%20disc"}},
  };
  for (const WordCase& c : cases) send(c.line + "\n");
  for (const WordCase& c : cases) {
    ASSERT_EQ(channel_->readLine(), Read::kWhole) << c.line;
    int count = channel_->splitWords();
    channel_->decodeArguments(c.protocol, true);
    ASSERT_EQ(count, static_cast<int>(c.words.size())) << c.line;
    EXPECT_EQ(channel_->wordCount(), count) << c.line;
    EXPECT_EQ(channel_->argumentCount(), count > 0 ? count - 1 : 0) << c.line;
    for (int i = 0; i < count; i++) EXPECT_EQ(channel_->word(i), c.words[i]) << c.line << ", word " << i;
  }
}

TEST_F(CommandChannelTest, MaskedWordsLeaveNothingOfTheClearLine) {
  send("login  joe   x long-secret-password\n");
  ASSERT_EQ(channel_->readLine(), Read::kWhole);
  ASSERT_EQ(channel_->splitWords(), 4);
  channel_->maskWords(3, "********");
  EXPECT_STREQ(channel_->line(), "login joe x ********");
  // The whole buffer, not only the text before its end: the clear line
  // was longer than the masked one.
  std::string buffer(channel_->line(), CommandChannel::kLineSize);
  EXPECT_EQ(buffer.find("password"), std::string::npos);
  EXPECT_STREQ(channel_->word(3), "long-secret-password");
}

TEST_F(CommandChannelTest, FinalRepliesWaitWhileTheNextLineIsBuffered) {
  send("a\nb\nc\n");
  answer("OK", "");
  answer("ERR", "no\nmore");
  EXPECT_TRUE(writes().empty()) << "a reply left while the next line waited";
  answer("OK", "last");
  EXPECT_EQ(writes(), (std::vector<std::string>{"OK \nERR no\nOK last\n"}));
  // Any other line takes the held ones with it at once.
  send("d\ne\n");
  answer("OK", "");
  channel_->sendLine("INFO", "x");
  EXPECT_EQ(writes(), (std::vector<std::string>{"OK \nINFO x\n"}));
  answer("OK", "");
  EXPECT_EQ(writes(), (std::vector<std::string>{"OK \n"}));
  // A lone line is answered at once.
  send("f\n");
  answer("OK", "");
  EXPECT_EQ(writes(), (std::vector<std::string>{"OK \n"}));
}

TEST_F(CommandChannelTest, HeldRepliesLeaveBeforeAnyWait) {
  struct Wait {
    const char* name;
    void (*wait)(CommandChannel&);
    // Lines that leave with the held reply.
    std::string also;
  };
  const Wait waits[] = {
      {"an informational line", [](CommandChannel& c) { c.sendLine("INFO", "x\ny"); }, "INFO x\n"},
      {"upload data not all buffered", [](CommandChannel& c) { c.awaitData(100); }, ""},
      {"a wait for input", [](CommandChannel& c) { c.inputArrived(0); }, ""},
      {"going offline", [](CommandChannel& c) { c.goOffline(); }, ""},
      {"the end of the connection", [](CommandChannel& c) { c.closeInput(); }, ""},
      {"waiting for a line that is not there", [](CommandChannel& c) { c.awaitLine(); }, ""},
  };
  for (const Wait& w : waits) {
    TearDown();
    SetUp();
    send("a\nputFile x 5 644 0\n12345");
    answer("OK", "");
    ASSERT_EQ(channel_->readLine(), Read::kWhole);
    // All five bytes are there: no reason to send yet.
    channel_->awaitData(5);
    EXPECT_TRUE(writes().empty()) << w.name;
    w.wait(*channel_);
    EXPECT_EQ(writes(), (std::vector<std::string>{"OK \n" + w.also})) << w.name;
  }
}

TEST_F(CommandChannelTest, HeldRepliesLeaveOnce16KBAreHeld) {
  const int kLines = 2000;
  const std::string reply = "ERR unknown command\n";
  std::string lines;
  for (int i = 0; i < kLines; i++) lines += "x\n";
  send(lines);
  for (int i = 0; i < kLines; i++) answer("ERR", "unknown command");
  std::vector<std::string> all = writes();
  ASSERT_GE(all.size(), 3u);
  size_t total = 0;
  for (size_t i = 0; i < all.size(); i++) {
    total += all[i].size();
    if (i + 1 < all.size()) {
      EXPECT_GE(all[i].size(), 16384u) << "write " << i;
      EXPECT_LT(all[i].size(), 16384u + reply.size()) << "write " << i;
    }
  }
  EXPECT_EQ(total, kLines * reply.size());
}

TEST_F(CommandChannelTest, OfflineSendsNothingAndAGonePeerIsNoSignal) {
  channel_->goOffline();
  channel_->sendLine("INFO", "offline");
  channel_->sendFinalLine("OK", "");
  channel_->flushReplies();
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(channel_->isOffline());
  // Writing to a peer that has gone must neither fail loudly nor raise
  // SIGPIPE (a stream socket, which raises it).
  int stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  close(stream[1]);
  {
    CommandChannel gone(stream[0]);
    gone.sendLine("INFO", "nobody listens");
    gone.sendLine("INFO", "still nobody");
    EXPECT_EQ(gone.readLine(), Read::kEnd);
  }
  close(stream[0]);
}

TEST_F(CommandChannelTest, TheDescriptorStaysTheCallers) {
  send("noop\n");
  answer("OK", "");
  channel_.reset();
  // The stream read a duplicate; the descriptor given is still open and
  // still the socket's.
  EXPECT_NE(fcntl(ends_[0], F_GETFD), -1);
  send("more\n");
  char piece[16];
  EXPECT_EQ(read(ends_[0], piece, sizeof piece), 5);
  EXPECT_EQ(writes(), (std::vector<std::string>{"OK \n"}));
}

}  // namespace
}  // namespace vel::test
