// Faults of the log directory, tried against the real Velserver binary:
// a log directory the server cannot write to at start and while it runs
// (with the log file moved away and reopened by SIGHUP), and a log file
// system that is full. The server must keep serving, leave nothing behind
// on repeated reopen attempts, and log again once the directory is usable.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <tuple>

#include "protocol/CommandClient.h"
#include "support/LoggedInClient.h"
#include "support/TmpfsMount.h"

namespace vel::test {
namespace {

// Takes the right to add or remove entries in a directory away from the
// server, also from a server run as root, whom permission bits do not
// stop: the directory is made immutable (which needs root), and made
// mutable again when the object goes. Files already open inside stay
// writable.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(const std::string& dir)
      : descriptor_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    done_ = setImmutable(true);
  }
  ~UnwritableDirectory() {
    restore();
    if (descriptor_ >= 0) close(descriptor_);
  }
  UnwritableDirectory(const UnwritableDirectory&) = delete;
  UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;

  bool done() const { return done_; }
  void restore() {
    if (done_) setImmutable(false);
    done_ = false;
  }

 private:
  bool setImmutable(bool on) {
    int flags = 0;
    if (descriptor_ < 0 || ioctl(descriptor_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ioctl(descriptor_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int descriptor_;
  bool done_ = false;
};

const char kNeedsRoot[] = "making a directory unwritable for a server run as root needs root";

// A server writing its log into its log file (not standard output).
ServerSetup logFileSetup() {
  ServerSetup setup;
  setup.arguments = {"--fg"};
  setup.extraConfig = passingConfig();
  return setup;
}

void prepare(ServerProcess& server) {
  writeFile(server.dir() / "etc/accounts", "");
  setenv("VEL_EMULATOR_DIR", (server.dir() / "emulator").c_str(), 1);
}

// A client that connects, opens a session, stores a file and quits: the
// whole of a client's work, each step checked.
::testing::AssertionResult servesAClient(int port) {
  CommandClient client(port);
  std::vector<std::string> greeting = client.open();
  if (greeting.empty() || greeting.back() != "OK connected") {
    return ::testing::AssertionFailure() << "greeting ends with \"" << (greeting.empty() ? "" : greeting.back()) << "\"";
  }
  for (const auto& [command, data, reply] : {std::tuple<std::string, std::string, std::string>{"newSession", "", "OK "},
                                             {"putFile f 5 644 1000000000", "hello", "OK file stored"},
                                             {"closeSession", "", "OK "},
                                             {"quit", "", "OK "}}) {
    std::string got = client.last(command, data);
    if (got != reply) return ::testing::AssertionFailure() << command << ": \"" << got << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Sends SIGHUP and waits until it has reached its handler.
bool hangUp(ServerProcess& server) {
  return kill(server.pid(), SIGHUP) == 0 &&
         waitUntil([&] { return signalsDelivered(server.pid()); }, kServerWaitMs);
}

// How often standard error tells that the log file of `logDir` could not
// be opened.
int openFailuresTold(ServerProcess& server, const std::string& logDir) {
  std::string told = "Velserver: cannot open the log file " + logDir + "/log: ";
  std::string errors = server.errors();
  int count = 0;
  for (size_t at = errors.find(told); at != std::string::npos; at = errors.find(told, at + 1)) count++;
  return count;
}

// The server's descriptors once its socket descriptors are down to
// `sockets` (1: only the listening socket; a connection holds several),
// or -1 when that does not happen.
int settledDescriptors(pid_t pid, int sockets = 1) {
  return waitUntil([&] { return openSockets(pid) == sockets; }, kServerWaitMs) ? openDescriptors(pid) : -1;
}


TEST(LogFaults, ALogDirectoryThatCannotBeWrittenAtStartIsToldAndLaterReopened) {
  ServerProcess server(logFileSetup());
  prepare(server);
  std::string logDir = server.dir() / "log";
  UnwritableDirectory locked(logDir);
  if (!locked.done()) GTEST_SKIP() << kNeedsRoot;
  ASSERT_TRUE(server.start());
  // The log cannot say it, so standard error does. The server runs as
  // root, so the reload's directory checks (made for other users) pass:
  // it serves, without a log.
  ASSERT_TRUE(waitUntil([&] { return openFailuresTold(server, logDir) == 1; }, kServerWaitMs))
      << server.errors();
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_FALSE(fileExists(server.logFilePath()));

  locked.restore();
  ASSERT_TRUE(hangUp(server));
  EXPECT_TRUE(waitUntil([&] { return fileExists(server.logFilePath()); }, kServerWaitMs));
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_TRUE(server.waitForLogFile("accepted")) << readFile(server.logFilePath());
  EXPECT_EQ(openFailuresTold(server, logDir), 1);
}

TEST(LogFaults, ALogDirectoryLockedWhileRunningKeepsTheServerServing) {
  ServerProcess server(logFileSetup());
  prepare(server);
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  ASSERT_TRUE(servesAClient(server.port()));
  pid_t pid = server.pid();
  int descriptors = settledDescriptors(pid);
  int threads = threadsOf(pid);
  // A client whose session stays open through all of it.
  auto other = loggedInClient(server.dir() / "etc/accounts", server.port());
  ASSERT_EQ(other->last("newSession through"), "OK ");
  ASSERT_EQ(other->last("putFile before 3 644 1000000000", "abc"), "OK file stored");
  int socketsWithOther = openSockets(pid);
  int descriptorsWithOther = openDescriptors(pid);

  // Locked with the log file in it: the open file goes on, and so does a
  // reopen of the same file.
  std::string logDir = server.dir() / "log";
  {
    UnwritableDirectory locked(logDir);
    if (!locked.done()) GTEST_SKIP() << kNeedsRoot;
    ASSERT_TRUE(hangUp(server));
    EXPECT_TRUE(servesAClient(server.port()));
    EXPECT_TRUE(server.waitForLogFile("sigHupHandler: reopening the log file"));
  }

  // Moved away (as a log rotation does) and then locked: reopening fails
  // at every hang-up, told each time on standard error, and costs nothing.
  std::string rotated = server.dir() / "log/log.1";
  ASSERT_EQ(0, rename(server.logFilePath().c_str(), rotated.c_str()));
  UnwritableDirectory locked(logDir);
  ASSERT_TRUE(locked.done());
  for (int i = 1; i <= 20; i++) {
    ASSERT_TRUE(hangUp(server)) << i;
    ASSERT_TRUE(waitUntil([&] { return openFailuresTold(server, logDir) == i; }, kServerWaitMs))
        << server.errors();
  }
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_EQ(settledDescriptors(pid, socketsWithOther), descriptorsWithOther - 1) << "only the log file is closed";
  EXPECT_FALSE(fileExists(server.logFilePath()));
  size_t rotatedSize = readFile(rotated).size();
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_EQ(readFile(rotated).size(), rotatedSize) << "lines went on into the moved file";

  // Usable again: the next hang-up opens a new log file.
  locked.restore();
  ASSERT_TRUE(hangUp(server));
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_TRUE(server.waitForLogFile("accepted")) << readFile(server.logFilePath());
  EXPECT_EQ(other->last("putFile after 3 644 1000000000", "def"), "OK file stored");
  EXPECT_EQ(other->last("closeSession"), "OK ");
  EXPECT_EQ(readFile(server.dir() / "spool/u-through/Velserver.info"), "sizeInKBytes=2\nfiles=2\ntracks=1\n");
  other.reset();
  EXPECT_TRUE(noZombieChildren(pid));
  // Finished connection threads wait a while for the next connection:
  // the other client's, and one for the clients that came meanwhile.
  EXPECT_TRUE(waitUntil(
      [&] { return settledDescriptors(pid) == descriptors && threadsOf(pid) <= threads + 2; }, kServerWaitMs))
      << "descriptors " << descriptors << " -> " << openDescriptors(pid) << ", threads " << threads << " -> "
      << threadsOf(pid);
}

TEST(LogFaults, AFullLogFileSystemKeepsTheServerServing) {
  ServerProcess server(logFileSetup());
  prepare(server);
  TmpfsMount logs(server.dir() / "log", 1);
  if (!logs.mounted()) GTEST_SKIP() << "mounting a file system for the log needs root";
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  pid_t pid = server.pid();
  int descriptors = settledDescriptors(pid);

  // Fill what is left of the file system.
  std::string filler = server.dir() / "log/filler";
  {
    int out = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::string block(4096, 'x');
    while (write(out, block.data(), block.size()) > 0) {
    }
    close(out);
  }
  for (int i = 0; i < 5; i++) EXPECT_TRUE(servesAClient(server.port())) << i;
  ASSERT_TRUE(hangUp(server));
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_EQ(settledDescriptors(pid), descriptors);

  // Room again: the log goes on, and a hang-up finds it in order.
  ASSERT_EQ(0, unlink(filler.c_str()));
  std::string before = readFile(server.logFilePath());
  ASSERT_TRUE(hangUp(server));
  EXPECT_TRUE(servesAClient(server.port()));
  EXPECT_TRUE(waitUntil([&] { return readFile(server.logFilePath()).size() > before.size() &&
                                     readFile(server.logFilePath()).find("accepted", before.size()) != std::string::npos; },
                        test::kServerWaitMs))
      << readFile(server.logFilePath());
  EXPECT_TRUE(noZombieChildren(pid));
  int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vel::test
