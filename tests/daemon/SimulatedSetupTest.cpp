// The real Velserver binary on the drive emulator: the reload's tool
// detection finds the emulated writer and reader and the command client is
// greeted with the emulated writer; and, for contrast, the default
// configuration on this machine without drives comes up, answers and
// reports the first check that fails there.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Version.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

namespace fs = std::filesystem;

using test::ServerProcess;
using test::ServerSetup;
using test::TempDir;

const std::string kEmulatorDir = std::string(VEL_BUILD_DIR) + "/tools/emulator";
const std::string kVerifyDir = std::string(VEL_BUILD_DIR) + "/tools/verify";
const std::string kSetScheduler = std::string(VEL_BUILD_DIR) + "/tools/setScheduler/setScheduler";
const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The emulator's default set: drive 0 a writer, drive 1 a reader.
const char* kEmulatedWriter = "VELEMU DVD+RW-EMULATOR 1.00";

std::string hostName() {
  char host[4097] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  return host;
}

// The greeting up to and including the final reply of the admission ("OK"
// or "ERR"), or what came before the server closed or 10 s passed.
std::string greeting(int port) {
  int descriptor = test::connectTo(port);
  if (descriptor < 0) return "";
  test::sendAll(descriptor, "VelP\r\n");
  std::string received;
  test::waitUntil(
      [&] {
        bool closed = false;
        received += test::readAvailable(descriptor, 100, &closed);
        return closed || received.find("\nOK ") != std::string::npos ||
               received.find("\nERR ") != std::string::npos;
      },
      test::kServerWaitMs);
  close(descriptor);
  return received;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The configuration and environment of a server on emulated drives with
// its emulator state in `emulatorState`, running the scheduler program
// `setScheduler` and the verify program `verify` (its "-dummy" variant).
ServerSetup simulatedSetup(const std::string& emulatorState, const std::string& setScheduler,
                           const std::string& verify) {
  ServerSetup setup;
  setup.extraConfig = "simulation = on\n"
                      "mkisofsPath = mkisofs-dummy\n"
                      "setSchedulerPath = " + setScheduler + "\n"
                      "verifyPath = " + verify + "\n";
  setup.environment = {{"PATH", kEmulatorDir + ":" + kVerifyDir + ":" + kSystemPath},
                       {"VEL_EMULATOR_DIR", emulatorState}};
  return setup;
}

void expectEmulatedDrivesFound(const ServerProcess& server, const std::string& emulatorState) {
  std::string log = server.output();
  EXPECT_FALSE(contains(log, "Config::reload(): ")) << log;
  EXPECT_TRUE(contains(log, "cdrecordPath = " + (server.dir() / "home/bin/cdrecord-dummy") + "\n")) << log;
  EXPECT_TRUE(contains(log, "growisofsPath = " + kEmulatorDir + "/growisofs-dummy\n")) << log;
  EXPECT_TRUE(contains(log, "verifyPath = ") && contains(log, "/Velverify-dummy\n")) << log;
  EXPECT_TRUE(contains(log, "CDROMs = 1, writers = 1\n")) << log;
  EXPECT_TRUE(contains(log, "reader = 0,1,0, readerRawDevice = /dev/scd1\n")) << log;
  EXPECT_TRUE(contains(log, "writer = 0,0,0, writerRawDevice = /dev/scd0\n")) << log;
  EXPECT_TRUE(contains(log, std::string("CD-writer used: \"") + kEmulatedWriter + "\"\n")) << log;
  // The children inherited the state directory: the default set is there.
  EXPECT_TRUE(test::fileExists(emulatorState + "/drive0/drive.conf"));
  EXPECT_TRUE(test::fileExists(emulatorState + "/drive1/drive.conf"));
}

void expectConnectedWithEmulatedWriter(int port) {
  std::vector<std::string> reply = lines(greeting(port));
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(reply[0], std::string("INFO Velserver ") + kProgramVersion);
  EXPECT_EQ(reply[1], std::string("INFO using \"") + kEmulatedWriter + "\"");
  EXPECT_EQ(reply.back(), "OK connected");
}

class SimulatedSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& tool : {kEmulatorDir + "/cdrecord-dummy", kVerifyDir + "/Velverify-dummy", kSetScheduler}) {
      ASSERT_TRUE(test::fileExists(tool)) << tool << " is not built";
    }
  }
};

TEST_F(SimulatedSetupTest, ServerDetectsTheEmulatedDrivesAndGreetsWithTheWriter) {
  TempDir emulator;
  std::string state = emulator / "state";
  ServerProcess server(simulatedSetup(state, kSetScheduler, kVerifyDir + "/Velverify"));
  ASSERT_TRUE(server.startAndWaitReady()) << server.output() << server.errors();
  expectEmulatedDrivesFound(server, state);
  expectConnectedWithEmulatedWriter(server.port());
}

// Run as root with an unprivileged user: the server's private copies of the
// emulated tools are set-user-ID root, as for the real tools, and the
// helper programs are installed the same way; the emulator then runs with
// the server user's rights.
TEST_F(SimulatedSetupTest, UnprivilegedServerUsesSetUserIdCopiesOfTheEmulatedTools) {
  struct passwd* user = getpwnam("nobody");
  struct group* group = getgrnam("nogroup");
  if (geteuid() != 0 || user == nullptr || group == nullptr) GTEST_SKIP() << "needs root and nobody/nogroup";
  uid_t uid = user->pw_uid;
  gid_t gid = group->gr_gid;

  TempDir helpers;
  ASSERT_EQ(chmod(helpers.path().c_str(), 0755), 0);
  struct Helper {
    std::string from;
    std::string name;
  } installed[] = {{kSetScheduler, "setScheduler"}, {kVerifyDir + "/Velverify", "Velverify-dummy"}};
  for (const Helper& helper : installed) {
    std::string target = helpers / helper.name;
    fs::copy_file(helper.from, target);
    ASSERT_EQ(chown(target.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(target.c_str(), 04710), 0);
  }
  TempDir emulator;
  ASSERT_EQ(chown(emulator.path().c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(emulator.path().c_str(), 0755), 0);
  std::string state = emulator / "state";

  ServerSetup setup = simulatedSetup(state, helpers / "setScheduler", helpers / "Velverify");
  setup.user = "nobody";
  setup.group = "nogroup";
  ServerProcess server(setup);
  test::writeFile(server.dir() / "etc/accounts", "");
  ASSERT_EQ(chmod(server.dir().path().c_str(), 0755), 0);
  for (const char* owned : {"etc/accounts", "spool", "log", "home"}) {
    ASSERT_EQ(chown((server.dir() / owned).c_str(), uid, gid), 0) << owned;
  }
  ASSERT_TRUE(server.startAndWaitReady()) << server.output() << server.errors();
  expectEmulatedDrivesFound(server, state);
  struct stat info;
  ASSERT_EQ(stat((state + "/drive0/drive.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid) << "the emulator kept the copy's root rights";
  expectConnectedWithEmulatedWriter(server.port());
}

bool machineHasDrives() {
  for (const char* device : {"/dev/sg0", "/dev/sr0", "/dev/scd0"}) {
    if (test::fileExists(device)) return true;
  }
  return false;
}

// The built-in configuration, with only the directories and the port moved
// into the server's temporary directory, on this machine without drives
// and without the emulator: the server stays up, tells every client to
// look at the status page and logs the first failing check.
TEST_F(SimulatedSetupTest, DefaultConfigurationWithoutDrivesReportsItsFirstFailingCheck) {
  if (machineHasDrives()) GTEST_SKIP() << "this machine has CD drives";
  struct Case {
    const char* name;
    std::string extraConfig;
    std::string firstFailure;
    bool applies;
  } cases[] = {
      // Nothing installed: the scheduler program is the first program
      // that needs to be there and is not.
      {"built-in helper paths", "", "Cannot find /usr/bin/setScheduler.",
       !test::fileExists("/usr/bin/setScheduler")},
      // The helper programs as an installation provides them: wodim then
      // cannot open the SCSI driver and the bus scan fails (exit 255)
      // before any drive could be missed.
      {"helpers installed",
       "setSchedulerPath = " + kSetScheduler + "\nverifyPath = " + kVerifyDir + "/Velverify\n",
       "error running cdrecord -scanbus", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.applies) continue;
    ServerSetup setup;
    setup.extraConfig = c.extraConfig;
    setup.environment = {{"PATH", kSystemPath}};
    ServerProcess server(setup);
    ASSERT_TRUE(server.startAndWaitReady()) << server.output() << server.errors();
    std::string log = server.output();
    size_t failure = log.find("Config::reload(): ");
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_EQ(log.substr(failure, log.find('\n', failure) - failure), "Config::reload(): " + c.firstFailure);
    EXPECT_FALSE(contains(log, "CD-writer used:")) << log;

    std::string refusal = "ERR server configuration error - see http://" + hostName() + ":" +
                          std::to_string(server.port()) + "/ for details";
    for (int client = 0; client < 2; client++) {
      std::vector<std::string> reply = lines(greeting(server.port()));
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply[0], std::string("INFO Velserver ") + kProgramVersion);
      EXPECT_EQ(reply.back(), refusal);
    }
    EXPECT_EQ(server.waitForExit(200), -1) << "the server went down";
  }
}

}  // namespace
}  // namespace vel
