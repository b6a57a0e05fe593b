// Velclient as a user meets it, the real binary against the real server on
// the drive emulator: what it refuses before anything is sent (two PATHs
// of one name, a disc too big for its medium, contradicting options), the
// help of every command, the server from the environment, a link to its
// own parent not followed, the burn line's figures in a pipe, a speed the
// server lowers, the session limit, a dry run, a DVD+RW blanked, and the
// user named on the status page after a login.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "ClientFixture.h"
#include "core/Version.h"

namespace vel::test {
namespace {

class ClientRealUse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.log(); }

  // A file of `bytes` that takes no room (a hole).
  std::string sparse(const std::string& name, off_t bytes) {
    std::string path = work_ / name;
    std::ofstream(path).close();
    EXPECT_EQ(truncate(path.c_str(), bytes), 0);
    return path;
  }

  ClientResult velclient(const std::vector<std::string>& words,
                         const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<std::string> all = {kClientBinary};
    all.insert(all.end(), words.begin(), words.end());
    ClientResult result;
    result.status = runProgram(all, environment, work_ / "out", work_ / "err", 120000);
    result.out = readFile(work_ / "out");
    result.err = readFile(work_ / "err");
    return result;
  }

  DemoServer server_{"maxMBytesPerSession = 5\n"};
  TempDir work_;
};

TEST_F(ClientRealUse, WhatIsRefusedBeforeAnythingIsSent) {
  mkdir((work_ / "a").c_str(), 0755);
  mkdir((work_ / "b").c_str(), 0755);
  writeFile(work_ / "a/same", "first");
  writeFile(work_ / "b/same", "second");
  mkdir((work_ / "big").c_str(), 0755);
  sparse("big/751MB.bin", 751LL << 20);
  std::string dvdImage = sparse("dvd.iso", 4700372992LL + 2048);
  std::string port = std::to_string(server_.port());
  const std::string kVersion = std::string("Velclient ") + kProgramVersion + "\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* says;
  } cases[] = {
      {{"-P", port, "burn", work_ / "a/same", work_ / "b/same"}, 2, "would both be \"same\" on the disc"},
      {{"-P", port, "burn", work_ / "big"}, 1, "too big for a CD of 80 minutes (703.1 MB): nothing was sent"},
      {{"-P", port, "iso", "--dvd", dvdImage}, 1, "too big for a DVD+RW"},
      {{"-q", "-v", "status"}, 2, "-q and -v: choose one"},
      {{"burn", "--dvd", "--dvd+r", work_ / "a"}, 2, "--dvd and --dvd+r: choose one medium"},
      {{"blank", "--dvd", "session"}, 2, "blank --dvd takes fast or all"},
      {{"--version"}, 0, kVersion.c_str()},
  };
  for (const Case& c : cases) {
    ClientResult r = velclient(c.words);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // Nothing reached the server's spool.
  EXPECT_EQ(server_.log().find("putFile"), std::string::npos) << server_.log();
}

TEST_F(ClientRealUse, EveryCommandHasItsHelp) {
  for (const char* command : {"burn", "audio", "iso", "copy", "blank", "upload", "status", "sessions",
                              "projects", "account-new", "password"}) {
    ClientResult r = velclient({command, "--help"});
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_EQ(r.out.rfind(std::string("usage: Velclient ") +
                              (std::string(command) == "upload" ? "-u USER upload"
                               : std::string(command) == "sessions" || std::string(command) == "projects" ||
                                       std::string(command) == "password"
                                   ? std::string("-u USER ") + command
                                   : command),
                          0),
              0u)
        << command << ": " << r.out;
  }
}

TEST_F(ClientRealUse, TheServerFromTheEnvironment) {
  ClientResult r = velclient(
      {"status"}, {{"VELCLIENT_HOST", "127.0.0.1"}, {"VELCLIENT_PORT", std::to_string(server_.port())}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = velclient({"status"}, {{"VELCLIENT_PORT", "none"}});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("VELCLIENT_PORT needs a number"), std::string::npos) << r.err;
}

// A link to its own parent would pull the tree around the folder onto the
// disc: it is left out with a warning.
TEST_F(ClientRealUse, ALinkToAnAncestorIsNotFollowed) {
  mkdir((work_ / "outer").c_str(), 0755);
  writeFile(work_ / "outer/private.txt", "not for the disc");
  mkdir((work_ / "outer/disc").c_str(), 0755);
  writeFile(work_ / "outer/disc/a.txt", "a");
  ASSERT_EQ(symlink("..", (work_ / "outer/disc/loop").c_str()), 0);
  ClientResult r = server_.client({"burn", work_ / "outer/disc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("loop: a link to a folder that holds it, not followed"), std::string::npos) << r.err;
  ASSERT_EQ(
      runProgram({"/usr/bin/xorriso", "-indev", server_.disc(1) + "/disc.iso", "-find", "/", "-exec", "lsdl"},
                 {}, work_ / "find.out", work_ / "find.err", 60000),
      0);
  std::string listing = readFile(work_ / "find.out");
  EXPECT_NE(listing.find("/disc/a.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("private.txt"), std::string::npos) << listing;
}

// In a pipe the write shows its figures at least every tenth of the way,
// with the rate and the time left; a speed above the server's maximum is
// said; the dry run says that nothing was written.
TEST_F(ClientRealUse, TheBurnLineInAPipe) {
  ASSERT_EQ(server_.velemu({"speed", "0", "4"}), 0);
  writeFile(work_ / "data.bin", std::string(3200000, 'd'));
  ClientResult r = server_.client({"burn", "--speed", "40", "--dummy", work_ / "data.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("speed 40: the server writes at most at 8x, so at 8x"), std::string::npos) << r.out;
  std::regex figures("burn: writing: [0-9]+ of [0-9]+ MB \\(([0-9]+)%\\)[^\\n]*");
  int lines = 0;
  bool rate = false;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), figures), end; it != end; ++it) {
    lines++;
    rate = rate || std::regex_search(it->str(), std::regex("[0-9.]+ MB/s, [0-9:]+ left"));
  }
  EXPECT_GE(lines, 2) << r.out;
  EXPECT_TRUE(rate) << r.out;
  EXPECT_NE(r.out.find("burn done: cdrecord success - simulation, nothing written"), std::string::npos)
      << r.out;
}

TEST_F(ClientRealUse, TheSessionLimitIsNamed) {
  writeFile(work_ / "six.bin", std::string(6 << 20, 'f'));
  ClientResult r = server_.client({"burn", work_ / "six.bin"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("session to big (the upload is 6.0 MB; the server takes at most 5 MB a session)"),
            std::string::npos)
      << r.err;
}

// After a login the client names the person at this machine too, so the
// page and the statistics show who burnt.
TEST_F(ClientRealUse, ALoggedInUserIsNamed) {
  writeFile(work_ / "a.txt", "a");
  ClientResult r = server_.client({"burn", work_ / "a.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string sessions = readFile(server_.dir() / "log/sessions");
  std::string me = getpwuid(getuid())->pw_name;
  EXPECT_NE(sessions.find(std::string(DemoServer::kUser) + " "), std::string::npos) << sessions;
  EXPECT_NE(sessions.find("\t" + me + "@127.0.0.1\tOK"), std::string::npos) << sessions;
}

TEST_F(ClientRealUse, ADvdPlusRwIsBlanked) {
  ASSERT_EQ(server_.velemu({"autoload", "0", "off"}), 0);
  ASSERT_EQ(server_.velemu({"eject", "0"}), 0);
  ASSERT_EQ(server_.velemu({"insert", "0", "dvd+rw"}), 0);
  writeFile(work_ / "a.txt", "a");
  ASSERT_EQ(server_.client({"burn", "--dvd", work_ / "a.txt"}).status, 0);
  ASSERT_EQ(server_.velemu({"close", "0"}), 0);
  ClientResult r = server_.client({"blank", "--dvd", "fast"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << server_.log();
  EXPECT_NE(r.out.find("blank done: cdrecord success"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vel::test
