// Projects against the real server: recording, playback, the listing and
// the names that must not leave the user's directory.
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"

namespace vel::test {
namespace {

// Runs project commands over a real connection to a server that has one account, pat. SetUp writes
// the account file after the server is up but before any login needs it, and opens the connection.
// Tests call logIn() themselves, so that they can also check what is refused before it. Results
// are checked twice, in the replies and in the files under the server's directory.
class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.log();
    std::unique_ptr<String> password(Accounts::encrypt("pw"));
    writeFile(server_.dir() / "etc/accounts", std::string("pat:") + password->c_str() + ":p@x\n");
    ASSERT_EQ(client_.open().back(), "OK connected");
  }
  void logIn() {
    // The protocol has to be raised first: under protocol 1 a login gives the same reply without
    // logging anyone in, and project commands would still be refused.
    ASSERT_EQ(client_.last("setProtocol 3"), "OK ");
    ASSERT_EQ(client_.last("login pat pw"), "OK LOGIN completed");
  }

  // Must stay ahead of client_, whose initializer asks it for the port.
  ProtocolServer server_;
  CommandClient client_{server_.port()};
};

TEST_F(Projects, RecordingKeepsLayoutLinesUntilAnotherCommand) {
  EXPECT_EQ(client_.command("saveProject p"), Lines{"ERR Not logged in."});
  logIn();
  // The user's directory does not exist yet; saveProject below creates it.
  EXPECT_EQ(client_.command("listProjects"),
            Lines{"ERR Cannot open the directory " + server_.dir() / "home/pat"});
  EXPECT_EQ(client_.command("saveProject p"), Lines{"OK "});
  EXPECT_EQ(client_.command("add a b"), Lines{"OK "});
  // While recording, list is answered but not written to the project, as the file contents below
  // show.
  EXPECT_EQ(client_.command("list ."), Lines{"OK list done"});
  EXPECT_EQ(client_.command("MKDIR d"), Lines{"OK "});
  EXPECT_EQ(client_.command("type x y z"), Lines{"OK "});
  EXPECT_FALSE(fileExists(server_.dir() / "home/pat/d")) << "recorded, not run";
  EXPECT_EQ(client_.command("noop"), Lines{"OK "});
  EXPECT_EQ(client_.command("add c d"), Lines{"ERR unknown command"}) << "recording ended";
  // Lines are kept as they were sent, with the capitals of MKDIR; the noop that ended the
  // recording is not among them.
  EXPECT_EQ(readFile(server_.dir() / "home/pat/p"), "add a b\nMKDIR d\ntype x y z\n");

  EXPECT_EQ(client_.command("loadProject p"),
            (Lines{"HINT add a b", "HINT MKDIR d", "HINT type x y z", "OK "}));
  EXPECT_EQ(client_.command("saveProject empty"), Lines{"OK "});
  // This command also ends the recording of the empty project, which plays back as a bare OK with
  // no HINT lines.
  EXPECT_EQ(client_.command("loadProject empty"), Lines{"OK "});
  EXPECT_EQ(client_.command("loadProject none"),
            Lines{"ERR Cannot open " + server_.dir() / "home/pat/none"});

  // A session with the project's name and one file of one byte makes the listing show 1 1 1 for p,
  // against 0 0 0 for the project without a session.
  ASSERT_EQ(client_.last("newSession p"), "OK ");
  ASSERT_EQ(client_.last("putFile f 1 644 1", "f"), "OK file stored");
  ASSERT_EQ(client_.last("closeSession"), "OK ");
  Lines listing = client_.command("listProjects");
  ASSERT_EQ(listing.size(), 3u) << ::testing::PrintToString(listing);
  EXPECT_EQ(listing.back(), "OK ");
  // The entries are sorted because their order is not fixed; the final OK is left out so that it
  // stays last.
  std::sort(listing.begin(), listing.end() - 1);
  EXPECT_EQ(listing[0].rfind("HINT empty 0 0 0 ", 0), 0u) << listing[0];
  EXPECT_EQ(listing[1].rfind("HINT p 1 1 1 ", 0), 0u) << listing[1];
}

TEST_F(Projects, NamesThatWouldLeaveTheUsersDirectoryAreRefused) {
  logIn();
  // The rule is stricter than the one for paths: any slash or double dot is refused, even the
  // harmless looking "x..y".
  for (const char* line : {"saveProject ../../etc/x", "saveProject a/b", "loadProject ..",
                           "loadProject ../pat/p", "saveProject x..y"}) {
    EXPECT_EQ(client_.command(line), Lines{"ERR invalid project name"}) << line;
  }
  EXPECT_EQ(client_.command("saveProject"), Lines{"ERR error in command"});
  EXPECT_EQ(client_.command("listProjects x"), Lines{"ERR error in command"});
  EXPECT_FALSE(fileExists(server_.dir() / "etc/x"));
  // The names are refused before the user's directory is created.
  EXPECT_FALSE(fileExists(server_.dir() / "home/pat"));
}

}  // namespace
}  // namespace vel::test
