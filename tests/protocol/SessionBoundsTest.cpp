// Bounds a client must not be able to cross, against the real server:
// a command line longer than the line buffer never runs in pieces (the
// data behind it never runs as commands), anonymous clients never see
// an account's sessions, a silent connection is ended after
// maxIdleSeconds, a session name that would be cut is refused, and
// uploaded modes keep their permission bits only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"

namespace vel::test {
namespace {

std::string encrypted(const char* clear) {
  std::unique_ptr<String> text(Accounts::encrypt(clear));
  return text->c_str();
}

// A client greeted and logged in as `user` (password "pw"), protocol 3.
std::unique_ptr<CommandClient> logIn(int port, const std::string& user) {
  auto client = std::make_unique<CommandClient>(port);
  EXPECT_EQ(client->open().back(), "OK connected");
  EXPECT_EQ(client->last("setProtocol 3"), "OK ");
  EXPECT_EQ(client->last("login " + user + " pw"), "OK LOGIN completed");
  return client;
}

// The upload whose name makes the line's first 1023 characters end just
// before "noop": in pieces, the second would be "noop <size> <mode>
// <time>" and the file's content the next command line.
TEST(LongLines, AnOverlongLineEndsTheConnectionAndNothingBehindItRuns) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::string stored = encrypted("pw");
  writeFile(server.dir() / "etc/accounts", "victim:" + stored + ":v@example.org\n");
  std::string name = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                     std::string(200, 'd') + "/" + std::string(211, 'e') + "noop";
  std::string line = "putFile " + name + " 21 644 1000000000";
  ASSERT_EQ(line.substr(1023, 4), "noop");

  auto victim = logIn(server.port(), "victim");
  ASSERT_EQ(victim->last("newSession s"), "OK ");
  EXPECT_EQ(victim->command(line, "changePassword pwned\n"), Lines{"ERR command line too long"});
  EXPECT_TRUE(victim->closedByServer());
  EXPECT_EQ(readFile(server.dir() / "etc/accounts"), "victim:" + stored + ":v@example.org\n");
  EXPECT_EQ(server.log().find("changePassword"), std::string::npos);
  auto again = logIn(server.port(), "victim");
  EXPECT_EQ(again->last("listSessions"), "OK ");
}

// Accounts named like the anonymous names ("unknown" before any user
// command, "x_y" after "system x" and "user noID y") keep their sessions
// to themselves.
TEST(AnonymousNames, NeverMeetAnAccountsSessions) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::string stored = encrypted("pw");
  writeFile(server.dir() / "etc/accounts", "unknown:" + stored + ":u@x\nx_y:" + stored + ":x@x\n");
  for (const char* account : {"unknown", "x_y"}) {
    auto owner = logIn(server.port(), account);
    ASSERT_EQ(owner->last("newSession private"), "OK ");
    ASSERT_EQ(owner->last("putFile f 3 644 1", "abc"), "OK file stored");
    ASSERT_EQ(owner->last("closeSession"), "OK ");
    EXPECT_EQ(owner->command("listSessions"), (Lines{"HINT private", "OK "}));
  }
  const struct {
    const char* name;
    std::vector<std::string> identify;
  } rows[] = {
      {"unknown", {}},
      {"x_y", {"system x", "user noID y"}},
  };
  for (const auto& row : rows) {
    CommandClient anonymous(server.port());
    ASSERT_EQ(anonymous.open().back(), "OK connected");
    for (const std::string& command : row.identify) ASSERT_EQ(anonymous.last(command), "OK ");
    EXPECT_EQ(anonymous.command("listSessions"), Lines{"OK "}) << row.name;
    EXPECT_EQ(anonymous.command("getSessionInfo private"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}))
        << row.name;
    // Its sessions are its own, named after the connection: empty.
    EXPECT_EQ(anonymous.command("openSession private"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}))
        << row.name;
  }
  auto owner = logIn(server.port(), "unknown");
  EXPECT_EQ(owner->command("getSessionInfo private"), (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
}

TEST(IdleConnections, AreEndedAfterMaxIdleSeconds) {
  ProtocolServer server("maxIdleSeconds = 1\n");
  ASSERT_TRUE(server.ready()) << server.log();
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    std::string sent;  // after the greeting, then nothing
  } rows[] = {
      {"silent", ""},
      {"half a line", "noo"},
      {"half an upload", "newSession\nputFile f 100 644 1\nabc"},
  };
  for (const auto& row : rows) {
    CommandClient client(server.port());
    ASSERT_EQ(client.open().back(), "OK connected");
    client.send(row.sent);
    Clock::time_point sent = Clock::now();
    std::string line;
    do {
      line = client.readLine(kServerWaitMs);
    } while (line != "<closed>" && line != "<timeout>");
    EXPECT_EQ(line, "<closed>") << row.name;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count(), 900)
        << row.name;
  }
  EXPECT_NE(server.log().find("no command for 1 seconds (maxIdleSeconds): connection ended"),
            std::string::npos);
  EXPECT_NE(server.log().find("no input for 1 seconds (maxIdleSeconds): connection ended"),
            std::string::npos);
}

// A session waiting in the queue is not idle: it is served when its turn
// comes, however long that takes.
TEST(IdleConnections, AWaitForASessionSlotIsNotIdle) {
  ProtocolServer server("maxIdleSeconds = 1\nmaxOpenSessions = 1\n");
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient first(server.port()), second(server.port());
  ASSERT_EQ(first.open().back(), "OK connected");
  ASSERT_EQ(second.open().back(), "OK connected");
  ASSERT_EQ(first.last("newSession"), "OK ");
  second.send("newSession\n");
  EXPECT_EQ(second.readLine(), "HINT rank 1");
  // The first keeps itself alive while the second waits past the bound.
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(2500)) ASSERT_EQ(first.last("noop"), "OK ");
  EXPECT_EQ(first.last("closeSession"), "OK ");
  EXPECT_EQ(second.replies(), Lines{"OK "});
}

TEST(SessionNames, ThatWouldBeCutAreRefused) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::string sixty(60, 'u');
  std::string stored = encrypted("pw");
  writeFile(server.dir() / "etc/accounts", sixty + ":" + stored + ":l@x\nbob:" + stored + ":b@x\n");
  auto longUser = logIn(server.port(), sixty);
  EXPECT_EQ(longUser->last("newSession thesis-final"),
            "ERR session name too long (at most 3 characters for this user)");
  EXPECT_EQ(longUser->last("newSession thesis-draft"),
            "ERR session name too long (at most 3 characters for this user)");
  EXPECT_EQ(longUser->last("newSession abc"), "OK ");
  EXPECT_TRUE(fileExists(server.dir() / ("spool/" + sixty + "-abc/Velserver.info")));

  auto bob = logIn(server.port(), "bob");
  const struct {
    std::string name;
    std::string reply;
  } rows[] = {
      {"thesis-final", "OK "},
      {std::string(60, 's'), "OK "},
      {std::string(61, 's'), "ERR session name too long (at most 60 characters for this user)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bob->last("newSession " + row.name), row.reply) << row.name;
    EXPECT_EQ(bob->last("closeSession"), "OK ");
  }
  EXPECT_TRUE(fileExists(server.dir() / "spool/bob-thesis_final/Velserver.info"));
  EXPECT_TRUE(fileExists(server.dir() / ("spool/bob-" + std::string(60, 's') + "/Velserver.info")));
}

TEST(UploadModes, KeepThePermissionBitsOnly) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient client(server.port());
  ASSERT_EQ(client.open().back(), "OK connected");
  ASSERT_EQ(client.last("newSession"), "OK ");
  EXPECT_EQ(client.last("putFile whole 3 7777 1000000000", "abc"), "OK file stored");
  EXPECT_EQ(client.last("putFileStart pieces"), "OK file created");
  EXPECT_EQ(client.last("putFileContinue 3", "abc"), "OK file continued");
  EXPECT_EQ(client.last("putFileEnd 6755 1000000000"), "OK file closed");
  EXPECT_EQ(client.last("mkdir folder 3777 1000000000"), "OK directory created");
  std::string spool;
  for (int n = 1; n < 10 && spool.empty(); n++) {
    char name[32];
    snprintf(name, sizeof name, "spool/:unknown-%04d", n);
    if (fileExists(server.dir() / name)) spool = server.dir() / name;
  }
  ASSERT_FALSE(spool.empty());
  const struct {
    const char* name;
    mode_t mode;
  } rows[] = {{"whole", 0777}, {"pieces", 0755}};
  for (const auto& row : rows) {
    struct stat status;
    ASSERT_EQ(stat((spool + "/track001/" + row.name).c_str(), &status), 0) << row.name;
    EXPECT_EQ(status.st_mode & 07777, row.mode) << row.name;
  }
  struct stat folder;
  ASSERT_EQ(stat((spool + "/track001/folder").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07000, 0u);
}

}  // namespace
}  // namespace vel::test
