// A configuration error mended while the server runs, and a good
// configuration broken while it runs, tried against the real Velserver
// binary. While an error is pending every command client is told to look
// at the status page, which shows the error and reloads the configuration
// at each view; the view after the mend sets the services up, so clients
// log in, open sessions and upload without a restart. A hang-up only
// reopens the log. A file broken while no error is pending is not read
// again: the server goes on with the settings it has.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "protocol/CommandClient.h"
#include "support/LoggedInClient.h"
#include "support/ServerAnswers.h"

namespace vel::test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A client's whole work: login, a session, an upload, its count.
void expectFullService(ServerProcess& server) {
  auto client = loggedInClient(server.dir() / "etc/accounts", server.port());
  EXPECT_EQ(client->last("newSession mended"), "OK ");
  EXPECT_EQ(client->last("putFile f 5 644 1000000000", "hello"), "OK file stored");
  EXPECT_EQ(client->last("closeSession"), "OK ");
  EXPECT_EQ(client->command("getSessionInfo mended"), (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
  EXPECT_EQ(readFile(server.dir() / "spool/u-mended/track001/f"), "hello");
}

ServerSetup passingSetup() {
  ServerSetup setup;
  setup.extraConfig = passingConfig();
  return setup;
}

TEST(ConfigFaults, AnErrorMendedWhileRunningBringsFullServiceWithoutARestart) {
  struct Case {
    const char* name;
    // Breaks the setup before the start and mends it later.
    std::function<void(ServerProcess&)> breakIt;
    std::function<void(ServerProcess&)> mend;
    std::string shown;
  } cases[] = {
      {"a bad line in the file",
       [](ServerProcess& s) { writeFile(s.configPath(), readFile(s.configPath()) + "maxOpenSessions = many\n"); },
       [](ServerProcess& s) {
         std::string text = readFile(s.configPath());
         writeFile(s.configPath(), text.substr(0, text.find("maxOpenSessions = many\n")));
       },
       "maxOpenSessions=many"},
      {"a spool directory that is missing",
       [](ServerProcess& s) { ASSERT_EQ(0, rename((s.dir() / "spool").c_str(), (s.dir() / "away").c_str())); },
       [](ServerProcess& s) { ASSERT_EQ(0, rename((s.dir() / "away").c_str(), (s.dir() / "spool").c_str())); },
       "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(passingSetup());
    writeFile(server.dir() / "etc/accounts", "");
    setenv("VEL_EMULATOR_DIR", (server.dir() / "emulator").c_str(), 1);
    c.breakIt(server);
    ASSERT_TRUE(server.startAndWaitReady()) << server.output();
    pid_t pid = server.pid();

    std::string refusal = "ERR server configuration error - see http://";
    std::string where = ":" + std::to_string(server.port()) + "/ for details";
    std::string refused = admission(server.port());
    EXPECT_TRUE(contains(refused, refusal) && contains(refused, where)) << refused;
    std::string page = statusPage(server.port());
    EXPECT_TRUE(contains(page, "<h2>Server Configuration Error</h2>")) << page;
    EXPECT_TRUE(contains(page, c.shown)) << page;

    // Mended: a hang-up reopens the log and changes nothing else; the
    // next view of the status page reloads and sets the services up.
    c.mend(server);
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(server.waitForOutput("sigHupHandler: reopening the log file"));
    refused = admission(server.port());
    EXPECT_TRUE(contains(refused, refusal)) << refused;
    page = statusPage(server.port());
    EXPECT_FALSE(contains(page, "Configuration Error")) << page;
    EXPECT_FALSE(contains(page, "store == NULL")) << page;
    EXPECT_EQ(admission(server.port()), "OK connected");
    expectFullService(server);
    // Views after the mend leave the services as they are.
    EXPECT_FALSE(contains(statusPage(server.port()), "Configuration Error"));
    expectFullService(server);

    EXPECT_TRUE(noZombieChildren(pid));
    EXPECT_TRUE(waitUntil([&] { return openSockets(pid) == 1; }, kServerWaitMs)) << openSockets(pid);
    int status = server.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(ConfigFaults, AFileBrokenWhileRunningLeavesTheServerAsItWas) {
  ServerProcess server(passingSetup());
  writeFile(server.dir() / "etc/accounts", "");
  setenv("VEL_EMULATOR_DIR", (server.dir() / "emulator").c_str(), 1);
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  pid_t pid = server.pid();
  expectFullService(server);
  ASSERT_TRUE(waitUntil([&] { return openSockets(pid) == 1; }, kServerWaitMs));
  int descriptors = openDescriptors(pid);

  writeFile(server.configPath(), readFile(server.configPath()) + "maxOpenSessions = many\nspoolDir = /nowhere\n");
  ASSERT_EQ(0, kill(pid, SIGHUP));
  ASSERT_TRUE(server.waitForOutput("sigHupHandler: reopening the log file"));
  std::string page = statusPage(server.port());
  EXPECT_FALSE(contains(page, "Configuration Error")) << page;
  EXPECT_FALSE(contains(server.output(), "error in ")) << "the file was read again";
  EXPECT_EQ(admission(server.port()), "OK connected");
  expectFullService(server);
  EXPECT_TRUE(noZombieChildren(pid));
  EXPECT_TRUE(
      waitUntil([&] { return openSockets(pid) == 1 && openDescriptors(pid) == descriptors; }, kServerWaitMs))
      << descriptors << " -> " << openDescriptors(pid);

  // The next start reads the broken file and reports it.
  server.stop(SIGTERM);
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  std::string refused = admission(server.port());
  EXPECT_TRUE(contains(refused, "ERR server configuration error - see http://")) << refused;
  EXPECT_TRUE(contains(statusPage(server.port()), "maxOpenSessions=many"));
}

}  // namespace
}  // namespace vel::test
