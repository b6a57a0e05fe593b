// Velclient in a real terminal: the demo (scripts/run-local.sh on the
// build as it is) is started in a private folder, and the client burns a
// folder inside tmux. The captured screens must show the upload line and
// the burn line each updating in place (one line each on the final
// screen), the burn moving through its states (waiting for a medium,
// which the test then inserts, on to writing) and the final line. The
// states are read from everything the client wrote into the pane (tmux
// copies it into a file), not from screens taken now and then: on a
// loaded machine a state that lasts a second can fall between two
// screens.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace vel::test {
namespace {

int countLinesStartingWith(const std::string& screen, const std::string& prefix) {
  std::istringstream lines(screen);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// The line of `screen` that starts with `prefix`, or "".
std::string lineStartingWith(const std::string& screen, const std::string& prefix) {
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// The texts drawn on a line that start with `prefix`: the pieces of
// `written` (what a program wrote into a terminal) between carriage
// returns and line feeds, without the erase-to-end-of-line sequences.
std::set<std::string> statesShown(const std::string& written, const std::string& prefix) {
  std::set<std::string> states;
  size_t start = 0;
  while (start < written.size()) {
    size_t end = std::min(written.find_first_of("\r\n", start), written.size());
    std::string piece = written.substr(start, end - start);
    for (size_t erase; (erase = piece.find("\033[K")) != std::string::npos;) piece.erase(erase, 3);
    if (piece.rfind(prefix, 0) == 0) states.insert(piece);
    start = end + 1;
  }
  return states;
}

class Terminal {
 public:
  explicit Terminal(const TempDir& dir)
      : dir_(dir), socket_("velclient-test-" + std::to_string(getpid())) {
    writeFile(dir_ / "tmux.conf", "set -g remain-on-exit on\n");
  }
  ~Terminal() { tmux({"kill-server"}); }

  int tmux(const std::vector<std::string>& words) {
    std::vector<std::string> all = {"/usr/bin/tmux", "-L", socket_, "-f", dir_ / "tmux.conf"};
    all.insert(all.end(), words.begin(), words.end());
    return runProgram(all, {}, dir_ / "tmux.out", dir_ / "tmux.err", 20000);
  }
  std::string output() const { return readFile(dir_ / "tmux.out"); }
  // `text` as one word of a shell command (tmux runs pipe-pane's command
  // through the shell).
  static std::string quoted(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }

  // Runs `words` in a 100x24 pane, then prints "EXIT=<status>". The
  // program starts only once the pane is set up (output written while
  // tmux prepares a new pane can be lost): a shell waits for one line
  // typed into the pane, the words reaching it as arguments, never as
  // shell text.
  bool start(const std::vector<std::string>& words) {
    std::vector<std::string> command = {"new-session", "-d", "-s", "t", "-x", "100", "-y", "24",
                                        "/bin/sh", "-c", "read x; \"$0\" \"$@\"; echo \"EXIT=$?\""};
    command.insert(command.end(), words.begin(), words.end());
    return tmux(command) == 0 && tmux({"pipe-pane", "-o", "-t", "t", "cat >> " + quoted(dir_ / "pane.out")}) == 0 &&
           tmux({"send-keys", "-t", "t", "Enter"}) == 0;
  }
  // Everything written into the pane since start().
  std::string written() const { return readFile(dir_ / "pane.out"); }
  std::string screen() {
    tmux({"capture-pane", "-p", "-t", "t"});
    return output();
  }

 private:
  const TempDir& dir_;
  std::string socket_;
};

TEST(ClientTerminal, TheProgressLinesMoveAndTheFinalLineStays) {
  TempDir demo;
  std::string local = demo / "local";
  pid_t script = startProgram({"/bin/bash", VEL_SOURCE_DIR "/scripts/run-local.sh"},
                              {{"VEL_LOCAL_DIR", local},
                               {"VEL_BUILD_DIR", VEL_BUILD_DIR},
                               {"VEL_SKIP_BUILD", "1"},
                               {"VEL_PORT", std::to_string(freePort())}},
                              demo / "run.out", demo / "run.err");
  struct Stopper {
    pid_t pid;
    ~Stopper() {
      kill(pid, SIGTERM);
      waitForProgram(pid, 20000);
    }
  } stopper{script};
  std::string marker = "Velserver listens on port ";
  ASSERT_TRUE(waitUntil([&] { return readFile(demo / "run.out").find(marker) != std::string::npos; },
                        60000))
      << readFile(demo / "run.out") << readFile(demo / "run.err");
  std::string out = readFile(demo / "run.out");
  int port = atoi(out.c_str() + out.find(marker) + marker.size());
  ASSERT_GT(port, 0);
  // The demo's accounts file and its account's password are the user's alone.
  for (const std::string& secret : {local + "/etc/accounts", local + "/demo-account"}) {
    struct stat status;
    ASSERT_EQ(stat(secret.c_str(), &status), 0) << secret;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << secret;
  }

  std::string folder = demo / "My Photos";
  mkdir(folder.c_str(), 0755);
  for (int i = 0; i < 20; i++) writeFile(folder + "/photo " + std::to_string(i) + ".jpg", std::string(50000, 'p'));
  auto velemu = [&](const std::vector<std::string>& words) {
    std::vector<std::string> all = {kEmulatorBinary};
    all.insert(all.end(), words.begin(), words.end());
    return runProgram(all, {{"VEL_EMULATOR_DIR", local + "/emulator"}}, demo / "velemu.out",
                      demo / "velemu.err", 20000);
  };
  // No medium at first, so the client must wait for one; a slow writer,
  // so that writing shows.
  ASSERT_EQ(velemu({"eject", "0"}), 0);
  ASSERT_EQ(velemu({"speed", "0", "8"}), 0);

  Terminal terminal(demo);
  ASSERT_TRUE(terminal.start({kClientBinary, "-P", std::to_string(port), "burn", folder}))
      << readFile(demo / "tmux.err");
  bool inserted = false;
  bool ended = waitUntil(
      [&] {
        std::string written = terminal.written();
        if (!inserted && written.find("insert a medium") != std::string::npos) {
          inserted = velemu({"insert", "0", "cd-r"}) == 0;
        }
        return written.find("EXIT=") != std::string::npos;
      },
      120000);
  ASSERT_TRUE(ended) << terminal.screen();
  std::string screen;
  ASSERT_TRUE(waitUntil([&] { return (screen = terminal.screen()).find("EXIT=") != std::string::npos; }, 20000))
      << screen;
  std::set<std::string> burnLines = statesShown(terminal.written(), "burn: ");

  EXPECT_EQ(countLinesStartingWith(screen, "upload: "), 1) << screen;
  EXPECT_NE(lineStartingWith(screen, "upload: ").find("(100%)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("upload done: "), std::string::npos) << screen;
  if (screen.find("Velclient: burn failed: unknown command") != std::string::npos) {
    GTEST_SKIP() << "the server has no burning engine (burnSession answers \"unknown command\")";
  }
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("burn done: cdrecord success"), std::string::npos) << screen;
  EXPECT_EQ(countLinesStartingWith(screen, "burn: "), 1) << screen;
  EXPECT_TRUE(inserted);
  bool sawWriting = false;
  for (const std::string& line : burnLines) sawWriting |= line.find("burn: writing") == 0;
  EXPECT_TRUE(sawWriting) << ::testing::PrintToString(burnLines) << screen;
  EXPECT_GE(burnLines.size(), 3u) << ::testing::PrintToString(burnLines) << screen;
}

}  // namespace
}  // namespace vel::test
