// The sample configuration shipped as data/config.eg is the file the
// server writes when it finds none: a setting added to the table and not
// to the sample (or the other way round) fails here.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ServerFixture.h"

namespace vel::test {
namespace {

// The lines of `text` but those naming the server's user and group, whose
// defaults follow the account the server runs as.
std::vector<std::string> comparableLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("user=", 0) == 0 || line.rfind("group=", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// Starts the real server on a configuration file that does not exist yet
// and stops it once it has written the default file; the file's text.
std::string defaultFileWrittenByTheServer(const TempDir& dir) {
  std::string file = dir / "config";
  pid_t child = fork();
  if (child == 0) {
    setenv("VelserverConfig", file.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(VEL_BINARY, VEL_BINARY, "--fg", "--stdout", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The reservation text is written after the configuration file is
  // complete.
  bool written = waitUntil([&] { return !readFile(dir / "waitForCD").empty(); }, kServerWaitMs);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return written ? readFile(file) : "";
}

TEST(DefaultFileTest, TheSampleIsTheFileTheServerWrites) {
  TempDir dir;
  std::string written = defaultFileWrittenByTheServer(dir);
  ASSERT_FALSE(written.empty()) << "no default file written";
  std::string sample = readFile(std::string(VEL_SOURCE_DIR) + "/data/config.eg");
  EXPECT_EQ(comparableLines(written), comparableLines(sample));
  EXPECT_NE(sample.find("\nuser=cdwriter\n"), std::string::npos);
}

}  // namespace
}  // namespace vel::test
