// Clients that go away in the middle of a command, against the real
// server: half a command line, half a login, a line far longer than the
// line buffer, and a long listing the client never reads. After each the
// server serves the next client, another client's session goes on, and
// no descriptor, thread or child is left behind.

#include <sys/stat.h>

#include <cstdio>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/CommandClient.h"
#include "support/LoggedInClient.h"

namespace vel::test {
namespace {

struct MidCommand {
  const char* name;
  std::string sent;  // what the client sends before it goes
};

// Names long enough that one listing holds far more than a socket's
// buffers: the server meets a closed peer while it writes.
constexpr int kListedFiles = 4000;

void fillExportFolder(const std::string& folder) {
  mkdir(folder.c_str(), 0755);
  for (int i = 0; i < kListedFiles; i++) {
    writeFile(folder + "/listed-file-with-a-long-name-" + std::to_string(i) + std::string(100, 'n'), "x");
  }
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; i++) all += text;
  return all;
}

// The log lines that hold `word`, counting the copies the log folded
// into a "repeated N times" line after them (two connections that end in
// the same second log the same line).
int occurrences(const std::string& log, const std::string& word) {
  int count = 0;
  bool lastHeld = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    int times = 0;
    if (sscanf(line.c_str(), "repeated %d times", &times) == 1) {
      if (lastHeld) count += times;
      continue;
    }
    lastHeld = line.find(word) != std::string::npos;
    if (lastHeld) count++;
  }
  return count;
}

// Every connection but `open` ended in the server (a connection stuck on
// a vanished client never logs its end), the descriptors are back where
// they were, no child is left, and no thread beyond the pool's: a thread
// whose connection ended waits a while for the next one, so at most one
// per connection made.
void expectNothingLeft(ServerProcess& process, int descriptors, int threads, int connections, int open) {
  pid_t pid = process.pid();
  auto ended = [&] {
    std::string log = process.output();
    return occurrences(log, "Server::Server started") == occurrences(log, "Server::~Server terminated") + open;
  };
  EXPECT_TRUE(waitUntil([&] { return ended() && openDescriptors(pid) == descriptors; }, kServerWaitMs))
      << "descriptors " << descriptors << " -> " << openDescriptors(pid) << "\n"
      << process.output();
  EXPECT_LE(threadsOf(pid), threads + connections);
  EXPECT_TRUE(childrenOf(pid).empty());
}

TEST(ClientFaults, AClientGoneMidCommandLeavesTheServerAsItWas) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  fillExportFolder(server.dir() / "export/big");
  auto other = loggedInClient(server.dir() / "etc/accounts", server.port());
  ASSERT_EQ(other->last("newSession other"), "OK ");
  ASSERT_EQ(other->last("putFile a 5 644 1000000000", "aaaaa"), "OK file stored");
  int descriptors = openDescriptors(server.process().pid());
  int threads = threadsOf(server.process().pid());

  const MidCommand cases[] = {
      {"half a command line", "putFi"},
      {"half a login", "login u"},
      {"a line far longer than the line buffer", "noop " + std::string(1 << 20, 'x')},
      {"a listing never read", "list big\n"},
      {"a listing asked for many times", repeated("list big\n", 20)},
  };
  int uploads = 0;
  for (const MidCommand& fault : cases) {
    SCOPED_TRACE(fault.name);
    {
      CommandClient client(server.port());
      ASSERT_EQ(client.open().back(), "OK connected");
      client.send(fault.sent);
    }  // gone without reading a reply
    std::string name = "b" + std::to_string(uploads++);
    EXPECT_EQ(other->last("putFile " + name + " 3 644 1000000000", "bbb"), "OK file stored");
    CommandClient next(server.port());
    EXPECT_EQ(next.open().back(), "OK connected");
    EXPECT_EQ(next.last("noop"), "OK ");
  }
  EXPECT_EQ(other->last("closeSession"), "OK ");
  EXPECT_EQ(other->command("getSessionInfo other"),
            (Lines{"HINT files " + std::to_string(1 + uploads), "HINT tracks 1", "OK "}));
  expectNothingLeft(server.process(), descriptors, threads, 2 * uploads, 1);
}

}  // namespace
}  // namespace vel::test
