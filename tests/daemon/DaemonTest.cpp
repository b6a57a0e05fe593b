/*
 * The built server is run as a child process and judged from outside, by its exit status, output,
 * log and pid files, sockets and process data. ServerProcess holds the directory, configuration
 * and port of a run. A typical test starts it, waits until it is ready, connects or sends a
 * signal, then waits for a log line before checking. The waits matter because the server runs
 * alongside the test and its lines arrive later. Only the option table calls the daemon code
 * directly, in the test's own process.
 */
#include <csignal>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/Version.h"
#include "daemon/Daemon.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

using test::ServerProcess;
using test::ServerSetup;
using test::connectTo;
using test::procStatus;
using test::signalsDelivered;
using test::fileExists;
using test::readAvailable;
using test::readFile;
using test::sendAll;
using test::waitUntil;

// A last line without a newline is kept too, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}


// The blank line completes the request, after which the server is expected to close the
// connection; servedAndClosed relies on that.
const char* const kRequest = "GET / HTTP/1.0\r\n\r\n";

// Connects, sends `data` and reads until the server closes the connection;
// true when it did so within the servers' wait.
bool servedAndClosed(int port, const std::string& data = kRequest) {
  int peer = connectTo(port);
  if (peer < 0) return false;
  sendAll(peer, data);
  bool closed = false;
  // The reply itself is dropped; only whether the server closed in time counts.
  readAvailable(peer, test::kServerWaitMs, &closed);
  close(peer);
  return closed;
}

// The exit code means something only after a normal exit, so a server killed by a signal never
// passes as code 0.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(DaemonOptionsTest, OptionsAreExactWordsAndTheFirstUnknownOneWins) {
  struct Case {
    // In rejected rows the two flags are not compared; they only fill the columns.
    std::vector<const char*> args;
    bool accepted;
    bool foreground;
    bool toStdout;
  } cases[] = {
      {{}, true, false, false},
      {{"--fg"}, true, true, false},
      {{"--fg", "--stdout"}, true, true, true},
      {{"--stdout", "--fg"}, true, true, true},
      {{"--FG"}, false, false, false},
      {{"-fg"}, false, false, false},
      {{"--fg", "--bogus"}, false, false, false},
      {{"--stdout", ""}, false, false, false},
      {{"--fgx"}, false, false, false},
  };
  for (const Case& c : cases) {
    // Slot 0 holds the program name, as in main's argv, so the options start at 1.
    std::vector<char*> argv = {const_cast<char*>("Velserver")};
    std::string shown;
    // The quotes make an empty argument visible in a failure message.
    for (const char* a : c.args) {
      argv.push_back(const_cast<char*>(a));
      shown += std::string(" '") + a + "'";
    }
    // New for each row, so a flag set by one row cannot leak into the next.
    Options options;
    EXPECT_EQ(c.accepted, parseOptions(static_cast<int>(argv.size()), argv.data(), options)) << shown;
    if (c.accepted) {
      EXPECT_EQ(c.foreground, options.foreground) << shown;
      EXPECT_EQ(c.toStdout, options.toStdout) << shown;
    }
  }
}

TEST(DaemonTest, UnknownOptionPrintsTheUsageAndDoesNothingElse) {
  const std::string usage = std::string("Velserver ") + kProgramVersion + "\nUsage: " + VEL_BINARY +
                            " [options]\n\t--fg\t\tdo not go to the background\n"
                            "\t--stdout\twrite the log to stdout\n\n";
  // Catch a child that went to the background, should one be left.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // What earlier tests of this program left to us is not counted: the
  // tools of a server killed at a test's end come to this process too.
  std::set<pid_t> earlier;
  // Only children that appear after this point can be blamed on the servers started below.
  for (const test::ChildProcess& child : test::childrenOf(getpid())) earlier.insert(child.pid);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--FG"}, {"-fg"}, {"--help"}, {"--fg", "--stdout", "--bogus"}, {"--stdout", "-x"}}) {
    ServerSetup setup;
    setup.arguments = args;
    ServerProcess server(setup);
    ASSERT_TRUE(server.start());
    // A wrong option prints the usage and still ends with status 0. Each argument list ends with
    // its unknown word, so args.back() names the case.
    EXPECT_TRUE(exitedWith(server.waitForExit(), 0)) << args.back();
    EXPECT_EQ(usage, server.output()) << args.back();
    EXPECT_FALSE(fileExists(server.pidFilePath())) << args.back();
    // No server is left to hold a port: the process ended and none went
    // to the background (a connect to the chosen port would prove
    // nothing, since another test's server may take it meanwhile).
    for (const test::ChildProcess& child : test::childrenOf(getpid())) {
      // A daemon left over would have been handed to this process by the subreaper setting and
      // would be missing from the earlier set.
      EXPECT_EQ(earlier.count(child.pid), 1u) << child.name << " was left behind by " << args.back();
    }
  }
}

TEST(DaemonTest, StartLinesPidFileAndConnectionCounter) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.output() << server.errors();
  std::vector<std::string> log = lines(server.output());
  ASSERT_GE(log.size(), 2u);
  // The version is written out in this pattern, so a new version needs a change here, unlike the
  // usage test, which takes kProgramVersion. The day may be padded with a blank.
  std::regex startLine(R"(\d{6} T\d{5} L1 \*\*\* Velserver 2\.5\.2, \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}<br>)");
  EXPECT_TRUE(std::regex_match(log[0], startLine)) << log[0];
  std::ostringstream ids;
  // The server is expected to run under the same ids as the test that starts it.
  ids << "uid = " << getuid() << ", euid = " << geteuid() << ", gid = " << getgid()
      << ", egid = " << getegid();
  EXPECT_TRUE(std::regex_match(log[1], std::regex(R"(\d{6} T\d{5} L1 )" + ids.str()))) << log[1];
  EXPECT_EQ(std::to_string(server.pid()) + "\n", readFile(server.pidFilePath()));

  for (int i = 0; i < 3; i++) EXPECT_TRUE(servedAndClosed(server.port()));
  // Waiting for the third line first lets the order of the earlier ones be checked. Numbering
  // starts at 1.
  EXPECT_TRUE(server.waitForOutput("L4 Connection 3 accepted"));
  std::string out = server.output();
  EXPECT_LT(out.find("L4 Connection 1 accepted"), out.find("L4 Connection 2 accepted"));
  EXPECT_EQ(std::string::npos, out.find("Connection 0 accepted"));
}

TEST(DaemonTest, GoesToTheBackgroundAndWritesTheChildsPid) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the daemon becomes our child to reap
  ServerSetup setup;
  // Without --fg the server detaches, while --stdout keeps its log in the output the test
  // captures.
  setup.arguments = {"--stdout"};
  ServerProcess server(setup);
  ASSERT_TRUE(server.start());
  pid_t parent = server.pid();
  // The process started here ends at once with 0; the one that serves is a different process,
  // known only from the pid file.
  EXPECT_TRUE(exitedWith(server.waitForExit(), 0));
  // The pid file is read only after this line has appeared; reading earlier could find it missing,
  // and stoi throws on an empty text.
  ASSERT_TRUE(server.waitForOutput("waiting for request...")) << server.output();
  pid_t daemon = std::stoi(readFile(server.pidFilePath()));
  struct Reaper {  // no daemon survives a failed check
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{daemon};
  EXPECT_NE(parent, daemon);
  EXPECT_TRUE(servedAndClosed(server.port()));
  ASSERT_EQ(0, kill(daemon, SIGTERM));
  // If the wait below times out, -1 does not count as a normal exit, so the last check fails as
  // well.
  int status = -1;
  bool reaped = waitUntil([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, test::kServerWaitMs);
  EXPECT_TRUE(reaped) << "the daemon did not end after SIGTERM";
  // Once reaped, the number may be given to another process, so the destructor must not signal it.
  if (reaped) reaper.pid = -1;  // otherwise the reaper kills it
  EXPECT_TRUE(exitedWith(status, 0));
}

TEST(DaemonTest, BusyPortIsRetriedUntilItIsFree) {
  ServerProcess server;
  // The test takes the port before the server starts, so the first bind is bound to fail.
  int holder = test::listenOn(server.port());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(server.start());
  // Its listening socket exists once it tries to bind; from then on it
  // must go on trying (every second) for the three seconds watched here.
  ASSERT_TRUE(waitUntil([&] { return test::openSockets(server.pid()) >= 1; }, test::kServerWaitMs));
  sleep(3);
  // The start line contains "***", so its absence means the server has not got past the bind.
  EXPECT_EQ(std::string::npos, server.output().find("***")) << "started on a busy port";
  // waitpid with WNOHANG returns 0 while the child is still running and its pid once it has ended.
  EXPECT_EQ(0, waitpid(server.pid(), nullptr, WNOHANG)) << "gave up on the busy port";
  close(holder);
  ASSERT_TRUE(server.waitForOutput("waiting for request...")) << server.errors();
  EXPECT_TRUE(servedAndClosed(server.port()));
}

TEST(DaemonTest, FatalErrorIsReportedOnStandardErrorWithAFailureStatus) {
  ServerProcess server;
  std::string config = readFile(server.configPath());
  std::string port = "portNo = " + std::to_string(server.port());
  // 70000 is above 65535, the highest port. If the configuration no longer holds this exact line,
  // find gives npos and replace throws, so the test cannot run on an unchanged file.
  config.replace(config.find(port), port.size(), "portNo = 70000");  // no TCP port
  test::writeFile(server.configPath(), config);
  ASSERT_TRUE(server.start());
  int status = server.waitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
  EXPECT_EQ("Velserver: fatal error: cannot bind socket to port 70000\n", server.errors());
  EXPECT_FALSE(server.output().find("***") != std::string::npos) << server.output();
}

TEST(DaemonTest, RunningOutOfDescriptorsOnlyDelaysNewConnections) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime itself needs spare descriptors (its checks open pipes)";
#endif
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  int open = test::openDescriptors(server.pid());
  // Soft and hard limit both leave room for two descriptors above the present count.
  struct rlimit limit = {static_cast<rlim_t>(open + 2), static_cast<rlim_t>(open + 2)};
  ASSERT_EQ(0, prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr));
  // Silent peers hold their descriptors in the server (it waits for their
  // first bytes; a served one would be closed at once). The count above may
  // include a descriptor the server was about to close (a start-up child's
  // pipe, a runtime's file), so peers are added one at a time until an
  // accept fails for want of descriptors; that peer then waits in the listen
  // queue. Generous deadlines: under a heavy load the accept retries and the
  // log lines come late; each wait ends once its line is there.
  const int kDeadline = 60000;
  // "Too many open files" is the system's text for EMFILE, the limit of a single process.
  const std::string refused = "Exception: accept() failed on port " +
                              std::to_string(server.port()) + ": Too many open files";
  std::vector<int> held;
  int waiting = -1;
  for (int n = 1; n <= 8 && waiting < 0; n++) {
    // This succeeds even when the server cannot accept, because the kernel completes the handshake
    // and queues the connection.
    int peer = connectTo(server.port());
    ASSERT_GE(peer, 0);
    const std::string accepted = "Connection " + std::to_string(n) + " accepted";
    ASSERT_TRUE(waitUntil(
        [&] {
          std::string out = server.output();
          return out.find(refused) != std::string::npos || out.find(accepted) != std::string::npos;
        },
        kDeadline))
        << server.output() << server.errors();
    // The refusal is looked for first: this peer is then the one in the queue, and setting waiting
    // ends the loop.
    if (server.output().find(refused) != std::string::npos) waiting = peer;
    else held.push_back(peer);
  }
  ASSERT_GE(waiting, 0) << "eight connections accepted under a limit of " << open + 2;
  EXPECT_GE(held.size(), 1u);
  // Hanging up lets the server release their descriptors, which makes room for the queued
  // connection.
  for (int peer : held) close(peer);
  // The request can be sent before the accept; it waits in the socket's buffer.
  sendAll(waiting, kRequest);
  bool closed = false;
  readAvailable(waiting, kDeadline, &closed);
  EXPECT_TRUE(closed) << "the waiting connection was not served";
  close(waiting);
  // A failed accept uses up no number: with two peers held, the waiting one becomes connection 3.
  EXPECT_TRUE(server.waitForOutput("Connection " + std::to_string(held.size() + 1) + " accepted",
                                   kDeadline));
  EXPECT_EQ(0, waitpid(server.pid(), nullptr, WNOHANG)) << "the server ended";
}

TEST(DaemonTest, HangUpReopensAMovedLogFile) {
  ServerSetup setup;
  // Without --stdout the log goes to the file, which is what this test moves.
  setup.arguments = {"--fg"};
  ServerProcess server(setup);
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  std::string moved = server.dir() / "log/log.1";
  // A rename does not affect an open descriptor, so the server keeps writing to the moved file
  // until it reopens the log.
  ASSERT_EQ(0, rename(server.logFilePath().c_str(), moved.c_str()));
  ASSERT_EQ(0, kill(server.pid(), SIGHUP));
  // The new file is the sign that the reopening is done. Only after it does the connection's line
  // have to land there.
  ASSERT_TRUE(waitUntil([&] { return fileExists(server.logFilePath()); }, test::kServerWaitMs));
  EXPECT_TRUE(servedAndClosed(server.port()));
  EXPECT_TRUE(server.waitForLogFile("Connection 1 accepted")) << readFile(server.logFilePath());
  // The signal's own line may fall on either side of the switch, so both files are searched for
  // it.
  std::string both = readFile(moved) + readFile(server.logFilePath());
  EXPECT_NE(std::string::npos, both.find("L1 sigHupHandler: reopening the log file")) << both;
  EXPECT_EQ(std::string::npos, readFile(moved).find("Connection 1 accepted"));
}

TEST(DaemonTest, SignalsOnStandardOutputLog) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  ASSERT_EQ(0, kill(server.pid(), SIGHUP));
  ASSERT_EQ(0, kill(server.pid(), SIGPIPE));
  EXPECT_TRUE(server.waitForOutput("L1 sigHupHandler: reopening the log file"));
  EXPECT_TRUE(server.waitForOutput("L4 sigPipeHandler: broken pipe"));
  // The default action of both signals would end the process, so a served request shows that they
  // are handled.
  EXPECT_TRUE(servedAndClosed(server.port())) << "no longer serving after HUP and PIPE";
  EXPECT_TRUE(exitedWith(server.stop(SIGTERM), 0));
  // stop() has waited for the exit, so the closing line is looked up directly without another
  // wait.
  EXPECT_NE(std::string::npos, server.output().find("L1 sigTermHandler: preparing for termination"));
}

// The signal lines and the fold lines of a log, in order.
std::vector<std::string> signalLines(const std::string& log) {
  std::vector<std::string> picked;
  // Two alternatives for a whole line: a signal line, where group 1 starts at the level and so
  // drops the time and thread, or a bare fold line in group 3. Group 2 is only nested in group 1.
  std::regex line(".* (L\\d (sig\\w+Handler: .*))|(repeated \\d+ times)");
  for (const std::string& text : lines(log)) {
    std::smatch match;
    // Start-up and connection lines match neither form and are left out, so the caller compares
    // signal lines alone.
    if (!std::regex_match(text, match, line)) continue;
    picked.push_back(match[1].matched ? match[1].str() : match[3].str());
  }
  return picked;
}

TEST(DaemonTest, SignalLinesAreFoldedLikeEveryOtherLine) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  // The fold counts repeats after the first line: two HUPs give one line and "repeated 1 times",
  // five PIPEs give one line and "repeated 4 times".
  for (int signal : {SIGHUP, SIGHUP, SIGPIPE, SIGPIPE, SIGPIPE, SIGPIPE, SIGPIPE}) {
    ASSERT_EQ(0, kill(server.pid(), signal));
    // Equal signals sent together would merge into one.
    ASSERT_TRUE(waitUntil([&] { return signalsDelivered(server.pid()); }, test::kServerWaitMs));
  }
  // The differing termination line comes last, and the fold of the PIPE lines has to stand before
  // it.
  EXPECT_TRUE(exitedWith(server.stop(SIGTERM), 0));
  EXPECT_EQ(signalLines(server.output()),
            (std::vector<std::string>{"L1 sigHupHandler: reopening the log file", "repeated 1 times",
                                      "L4 sigPipeHandler: broken pipe", "repeated 4 times",
                                      "L1 sigTermHandler: preparing for termination"}))
      << server.output();
}

// Ctrl-C on a foreground server stops it as SIGTERM does, also while a
// client is connected.
TEST(DaemonTest, InterruptStopsLikeTermination) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  int peer = connectTo(server.port());
  ASSERT_GE(peer, 0);
  // The peer must be accepted before the signal, or the stop would not be tested with a client
  // connected.
  ASSERT_TRUE(server.waitForOutput("Connection 1 accepted"));
  EXPECT_TRUE(exitedWith(server.stop(SIGINT), 0));
  close(peer);
  EXPECT_NE(std::string::npos, server.output().find("L1 sigIntHandler: preparing for termination"))
      << server.output();
  EXPECT_EQ("", server.errors());
}

TEST(DaemonTest, AThousandConnectionsLeaveNoDescriptorBehind) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  // Taken before any client connects, this is the figure the server must return to.
  int before = test::openSockets(server.pid());
  ASSERT_GT(before, 0);
  int served = 0;
  for (int i = 0; i < 1000; i++) {
    // Half the peers send a full request and half hang up silently, so both ways a connection ends
    // are covered, 500 times each.
    if (i % 2 == 0) {
      served += servedAndClosed(server.port()) ? 1 : 0;
    } else {
      int peer = connectTo(server.port());  // hangs up without a word
      if (peer >= 0) served++;
      close(peer);
    }
  }
  // Checked on its own, so that trouble on the client side is not taken for a leak in the server.
  EXPECT_EQ(1000, served);
  EXPECT_TRUE(server.waitForOutput("Connection 1000 accepted"));
  // The server closes its ends some time after the clients do, so the count is polled until it is
  // back at the start.
  EXPECT_TRUE(waitUntil([&] { return test::openSockets(server.pid()) == before; }, test::kServerWaitMs))
      << "before " << before << ", now " << test::openSockets(server.pid());
}

TEST(DaemonTest, HostileInputDoesNotHurtTheServer) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
  std::string binary;
  // 4096 bytes are sixteen rounds of all 256 values.
  for (int i = 0; i < 4096; i++) binary += static_cast<char>(i % 256);
  const std::string inputs[] = {
      std::string(200000, 'A'),           // overlong line without an end
      std::string(100000, 'B') + "\r\n",  // overlong line
      binary,                             // every byte value, NUL included
      std::string("VelP\r\n") + binary,   // the command protocol, then garbage
      std::string("VelP\r\n") + std::string(100000, 'C') + "\n",
  };
  for (const std::string& input : inputs) {
    int peer = connectTo(server.port());
    ASSERT_GE(peer, 0);
    sendAll(peer, input);
    // Whether the server answers, closes or keeps waiting is left open here; the test only gives
    // it half a second with each input.
    readAvailable(peer, 500);
    close(peer);
  }
  int peer = connectTo(server.port());
  sendAll(peer, "GET /");
  // With lingering on and a time of zero, close() sends a reset instead of the normal end of the
  // connection.
  struct linger reset = {1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(peer);  // a reset in the middle of a request

  EXPECT_TRUE(servedAndClosed(server.port())) << "stopped serving";
  // Five inputs, the reset and the request just served make seven.
  EXPECT_TRUE(server.waitForOutput("Connection 7 accepted"));
  EXPECT_EQ(0, waitpid(server.pid(), nullptr, WNOHANG)) << "the server ended";
  EXPECT_TRUE(exitedWith(server.stop(SIGTERM), 0)) << server.output();
}

TEST(DaemonTest, RootDropsToTheConfiguredUserAndGroup) {
  struct passwd* nobody = getpwnam("nobody");
  struct group* nogroup = getgrnam("nogroup");
  if (geteuid() != 0 || nobody == nullptr || nogroup == nullptr) {
    GTEST_SKIP() << "needs root and the accounts nobody and nogroup";
  }
  // The ids are copied at once, since getpwnam and getgrnam return storage that later calls may
  // overwrite.
  uid_t uid = nobody->pw_uid;
  gid_t gid = nogroup->gr_gid;
  ServerSetup setup;
  setup.user = "nobody";
  setup.group = "nogroup";
  ServerProcess server(setup);
  // The test runs as root, so this log file starts out as root's and the server has to hand it
  // over.
  test::writeFile(server.logFilePath(), "");
  std::string elsewhere = server.dir() / "elsewhere";
  test::writeFile(elsewhere, "");
  // A link in the log directory points to a root-owned file outside it, which the change of
  // ownership must not reach.
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (server.dir() / "log/connects").c_str()));
  ASSERT_TRUE(server.startAndWaitReady()) << server.errors();

  std::ostringstream ids;
  ids << "uid = " << uid << ", euid = " << uid << ", gid = " << gid << ", egid = " << gid;
  EXPECT_NE(std::string::npos, server.output().find(ids.str())) << server.output();
  // Files the server creates are open to their owner alone.
  EXPECT_EQ("0077", procStatus(server.pid(), "Umask"));
  // Changing the user and group id does not clear the supplementary groups, so each of them is
  // checked for group 0.
  std::istringstream groups(procStatus(server.pid(), "Groups"));
  for (gid_t g; groups >> g;) EXPECT_NE(0u, g) << "root's group survived the drop";

  struct stat info;
  ASSERT_EQ(0, stat(server.logFilePath().c_str(), &info));
  EXPECT_EQ(uid, info.st_uid);
  EXPECT_EQ(gid, info.st_gid);
  // This looks at the link's target itself: it must still belong to root, while the real log file
  // now belongs to the configured user and group.
  ASSERT_EQ(0, stat(elsewhere.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid) << "followed a link planted in the log directory";
}

}  // namespace
}  // namespace vel
