// The command session against the real server over loopback: greeting
// and admission, the line rules, the dispatcher, the identity commands,
// the switch from the HTTP side.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/Version.h"
#include "protocol/CommandClient.h"

namespace vel::test {
namespace {

TEST(CommandSession, GreetsWithCapabilitiesAndGreetingFileThenAnswersNoop) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient client(server.port());
  Lines greeting = client.open();
  ASSERT_EQ(greeting.size(), 13u) << ::testing::PrintToString(greeting);
  EXPECT_EQ(greeting[0], std::string("INFO Velserver ") + kProgramVersion);
  EXPECT_EQ(greeting[1].rfind("INFO using \"", 0), 0u) << greeting[1];
  Lines rest(greeting.begin() + 2, greeting.end());
  EXPECT_EQ(rest, (Lines{"HINT anonymousUse", "HINT audioCDSupport", "HINT copySupport",
                         "HINT defaultSpeed 4", "HINT maxCopies 10", "HINT maxMBytesPerSession 800",
                         "HINT maxSpeed 8", "HINT mp3", "INFO Welcome.", "INFO 100% sure", "OK connected"}));
  // A plain success is "OK" with its blank; command words ignore case.
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
  EXPECT_EQ(client.command("NOOP with words"), Lines{"OK "});
  EXPECT_EQ(client.command("Noop"), Lines{"OK "});
  EXPECT_EQ(client.command("   "), Lines{"ERR empty command"});
  EXPECT_EQ(client.command("quit"), Lines{"OK "});
  EXPECT_TRUE(client.closedByServer());
}

TEST(CommandSession, LineRules) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient client(server.port());
  ASSERT_EQ(client.open().back(), "OK connected");

  // A line of 1023 characters (the buffer's 1024 bytes with its end) runs.
  std::string longest = "noop " + std::string(1018, 'x');
  EXPECT_EQ(client.command(longest), Lines{"OK "});

  // A login line is logged with its password masked; the buffer a dump
  // keeps holds no tail of the longer clear text.
  EXPECT_EQ(client.command("login alice averyveryverylongpassword"), Lines{"OK LOGIN completed"});
  // Bytes above 127 are allowed; an unknown command keeps its line, and
  // only its first word reaches the log.
  EXPECT_EQ(client.command("fr\xc3\xb6hlich hidden-tail-8472"), Lines{"ERR unknown command"});
  char name[64];
  snprintf(name, sizeof name, "log/lineStr/pid%04d.000", static_cast<int>(server.process().pid()));
  std::string saved = server.dir() / name;
  struct stat status;
  ASSERT_EQ(stat(saved.c_str(), &status), 0) << saved;
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(saved), "fr\xc3\xb6hlich hidden-tail-8472\n");
  EXPECT_EQ(server.log().find("password"), std::string::npos);
  EXPECT_EQ(server.log().find("hidden-tail-8472"), std::string::npos);
  EXPECT_NE(server.log().find("command: <login alice ********>"), std::string::npos);

  // getSessionInfo has its own text for a wrong count, with the word as sent.
  EXPECT_EQ(client.command("GETsessionInfo"), Lines{"ERR in command GETsessionInfo"});
  EXPECT_EQ(client.command("putFile a b"), Lines{"ERR error in command"});
  EXPECT_EQ(client.command("system a b c"), Lines{"ERR error in command"});

  // A control character ends the connection after its error reply.
  EXPECT_EQ(client.command("noop\tnow"), Lines{"ERR command contains control-characters"});
  EXPECT_TRUE(client.closedByServer());
}

TEST(CommandSession, UnknownLinesKeptAreBounded) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient client(server.port());
  ASSERT_EQ(client.open().back(), "OK connected");
  for (int i = 0; i < 1010; i++) ASSERT_EQ(client.command("junk" + std::to_string(i)), Lines{"ERR unknown command"});
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir() / "log/lineStr")) {
    (void)entry;
    files++;
  }
  // Only the newest 100 stay, each the line alone.
  EXPECT_EQ(files, 100);
  for (const auto& entry : std::filesystem::directory_iterator(server.dir() / "log/lineStr")) {
    EXPECT_LE(entry.file_size(), 9u) << entry.path();
  }
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
}

TEST(CommandSession, LoginGateWithoutAnonymousUse) {
  ProtocolServer server("anonymousUse = off\n");
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient client(server.port());
  Lines greeting = client.open();
  EXPECT_EQ(greeting.back(), "OK connected");
  EXPECT_EQ(greeting[2], "HINT audioCDSupport") << "no anonymousUse hint expected";
  for (const char* refused : {"quit", "noop", "", "newSession", "bogus"}) {
    EXPECT_EQ(client.command(refused), Lines{"ERR Anonymous use is not permitted."}) << refused;
  }
  // A refused upload's data is read, not taken for command lines.
  EXPECT_EQ(client.command("putFile a 5 644 1", "quit\n"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(client.command("putTrack image 5", "quit\n"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(client.command("putFileContinue 5", "quit\n"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(client.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  for (const char* open : {"client x", "system Linux", "user noID joe", "vm", "setProtocol 1"}) {
    EXPECT_EQ(client.command(open), Lines{"OK "}) << open;
  }
  // Protocol 1 clients have no accounts: login succeeds without logging in.
  EXPECT_EQ(client.command("login nobody secret"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("noop"), Lines{"ERR Anonymous use is not permitted."});
}

TEST(CommandSession, RefusesTheConnectionAboveTheMaximum) {
  ProtocolServer server("maxOpenConnections = 2\n");
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient first(server.port());
  CommandClient second(server.port());
  ASSERT_EQ(first.open().back(), "OK connected");
  ASSERT_EQ(second.open().back(), "OK connected");
  CommandClient third(server.port());
  Lines greeting = third.open();
  EXPECT_EQ(greeting[0], std::string("INFO Velserver ") + kProgramVersion);
  EXPECT_EQ(greeting.back(), "ERR 3 users (the maximum) are already connected");
  EXPECT_TRUE(third.closedByServer());
  EXPECT_EQ(first.command("noop"), Lines{"OK "});
}

// Connections that arrive together are each judged by their own place in
// the count: exactly the first two get in (judged by the count read again
// later, all of them could see six and all be refused).
TEST(CommandSession, SimultaneousConnectsAreAdmittedByTheirOwnPlace) {
  ProtocolServer server("maxOpenConnections = 2\n");
  ASSERT_TRUE(server.ready()) << server.log();
  std::vector<std::unique_ptr<CommandClient>> clients;
  for (int i = 0; i < 6; i++) clients.push_back(std::make_unique<CommandClient>(server.port()));
  for (auto& client : clients) client->send("VelP\n");
  int admitted = 0;
  std::vector<std::string> refused;
  for (auto& client : clients) {
    std::string last = client->replies().back();
    if (last == "OK connected") {
      admitted++;
    } else {
      refused.push_back(last);
    }
  }
  EXPECT_EQ(admitted, 2);
  // A refused client may leave before the next arrives, so places repeat;
  // none is below 3.
  EXPECT_EQ(refused.size(), 4u);
  for (const std::string& refusal : refused) {
    int place = 0;
    EXPECT_EQ(1, sscanf(refusal.c_str(), "ERR %d users (the maximum) are already connected", &place))
        << refusal;
    EXPECT_GE(place, 3) << refusal;
    EXPECT_LE(place, 6) << refusal;
  }
}

TEST(CommandSession, RefusesClientsWhileTheConfigurationHasAnError) {
  ProtocolServer server("noSuchSetting = 1\n");
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient client(server.port());
  std::string last = client.open().back();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(last, "ERR server configuration error - see http://" + std::string(host) + ":" +
                      std::to_string(server.port()) + "/ for details");
  EXPECT_TRUE(client.closedByServer());
}

TEST(CommandSession, AnonymousNamesAndTheirSessions) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  {
    CommandClient client(server.port());
    ASSERT_EQ(client.open().back(), "OK connected");
    EXPECT_EQ(client.command("system Linux 6.1"), Lines{"OK "});
    EXPECT_EQ(client.command("user noID joe"), Lines{"OK "});
    // The name is set once; a later user command does not rename.
    EXPECT_EQ(client.command("user 42 other"), Lines{"OK "});
    EXPECT_EQ(client.command("newSession holiday"), Lines{"OK "});
    // Anonymous sessions are named after the connection, owned by ":" + name.
    bool found = false;
    for (int n = 1; n < 10; n++) {
      char name[64];
      snprintf(name, sizeof name, "spool/:Linux_joe-%04d/Velserver.info", n);
      found = found || fileExists(server.dir() / name);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(client.command("quit"), Lines{"OK "});
    EXPECT_TRUE(client.closedByServer());
  }
  {
    CommandClient client(server.port());
    ASSERT_EQ(client.open().back(), "OK connected");
    EXPECT_EQ(client.command("system Linux"), Lines{"OK "});
    EXPECT_EQ(client.command("user 42 joe"), Lines{"OK "});
    EXPECT_EQ(client.command("quit"), Lines{"OK "});
    EXPECT_TRUE(client.closedByServer());
  }
  // Both connections are in the statistics; the temporary session is gone.
  std::string connects;
  EXPECT_TRUE(waitUntil(
      [&] {
        connects = readFile(server.dir() / "log/connects");
        return connects.find("Linux-42-joe") != std::string::npos;
      },
      test::kServerWaitMs));
  EXPECT_NE(connects.find(" Linux-joe "), std::string::npos) << connects;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (int n = 1; n < 10; n++) {
          char name[64];
          snprintf(name, sizeof name, "spool/:Linux_joe-%04d", n);
          if (fileExists(server.dir() / name)) return false;
        }
        return true;
      },
      test::kServerWaitMs));
}

TEST(CommandSession, VelPSwitchesAndOtherRequestsGetAnHttpAnswer) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  {
    CommandClient client(server.port());
    client.send("velp\r\n");
    EXPECT_EQ(client.replies().back(), "OK connected");
    EXPECT_EQ(client.command("noop"), Lines{"OK "});
  }
  {
    int descriptor = connectTo(server.port());
    ASSERT_GE(descriptor, 0);
    sendAll(descriptor, "GET /status.html HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string answer = readAvailable(descriptor, 15000, &closed);
    close(descriptor);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << answer;
  }
}

}  // namespace
}  // namespace vel::test
