// Sessions and uploads against the real server: a whole client session
// with exact replies and the files it leaves, every upload error with the
// stream still in step, the export listing, the session slot queue.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"

namespace vel::test {
namespace {

// The caller of Accounts::encrypt owns the returned String, so it is held here until its
// characters have been copied into the result.
std::string encrypted(const char* clear) {
  std::unique_ptr<String> text(Accounts::encrypt(clear));
  return text->c_str();
}

// Returns -1 when the file cannot be examined, which no real size can equal, so a missing file
// does not pass for an empty one.
long long sizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

TEST(SessionCommands, AClientSessionFromLoginToQuit) {
  ProtocolServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::string stored = encrypted("secret");
  // The accounts are written after the server is ready, so the logins below depend on the file
  // being read when it is needed and not just at start. The comment line at its top must be
  // skipped.
  writeFile(server.dir() / "etc/accounts", "# accounts\nalice:" + stored + ":alice@example.org\n");
  writeFile(server.dir() / "export/a b.txt", "abc");
  mkdir((server.dir() / "export/sub").c_str(), 0755);

  CommandClient client(server.port());
  ASSERT_EQ(client.open().back(), "OK connected");
  EXPECT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(client.command("login alice wrong"), Lines{"ERR Invalid password."});
  EXPECT_EQ(client.command("login bob secret"), Lines{"ERR Unknown user."});
  EXPECT_EQ(client.command("login alice secret"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("newSession cd1"), Lines{"OK "});
  // The announced size must match the data exactly, here 11 bytes for "hello world", because the
  // server takes that many bytes from the stream before it looks for the next command line.
  EXPECT_EQ(client.command("putFile docs/readme.txt 11 644 1000000000", "hello world"),
            Lines{"OK file stored"});
  EXPECT_EQ(client.command("mkdir docs/sub 755 1000000000"), Lines{"OK directory created"});
  // An upload in pieces creates the file first, appends 5 and then 3 bytes, and gets its mode and
  // time only with putFileEnd.
  EXPECT_EQ(client.command("putFileStart big.bin"), Lines{"OK file created"});
  EXPECT_EQ(client.command("putFileContinue 5", "abcde"), Lines{"OK file continued"});
  EXPECT_EQ(client.command("putFileContinue 3", "fgh"), Lines{"OK file continued"});
  EXPECT_EQ(client.command("putFileEnd 600 1000000000"), Lines{"OK file closed"});

  Lines listing = client.command("list .");
  ASSERT_EQ(listing.size(), 3u) << ::testing::PrintToString(listing);
  EXPECT_EQ(listing.back(), "OK list done");
  // The order of directory entries is not fixed, so the lines are sorted, leaving out the closing
  // reply. "HINT d" then comes before "HINT f".
  std::sort(listing.begin(), listing.end() - 1);
  // The size of a directory depends on the file system, so the expected number is asked from the
  // same directory instead of being written down.
  EXPECT_EQ(listing[0], "HINT d " + std::to_string(sizeOf(server.dir() / "export/sub")) + " sub");
  EXPECT_EQ(listing[1], "HINT f 3 a%20b.txt");

  EXPECT_EQ(client.command("closeSession"), Lines{"OK "});
  // Only the two files count, readme.txt and big.bin; the directories made along the way do not. A
  // session that does not exist is answered with zeros and not with an error.
  EXPECT_EQ(client.command("getSessionInfo cd1"), (Lines{"HINT files 2", "HINT tracks 1", "OK "}));
  EXPECT_EQ(client.command("getSessionInfo none"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
  EXPECT_EQ(client.command("listSessions"), (Lines{"HINT cd1", "OK "}));
  EXPECT_EQ(client.command("openSession cd1"), (Lines{"HINT files 2", "HINT tracks 1", "OK "}));
  // Reopening the session does not continue its old track: this upload goes to track002, as the
  // file checks below show.
  EXPECT_EQ(client.command("putFile later.txt 1 600 1000000000", "z"), Lines{"OK file stored"});
  EXPECT_EQ(client.command("closeSession"), Lines{"OK "});
  EXPECT_EQ(client.command("quit"), Lines{"OK "});
  EXPECT_TRUE(client.closedByServer());

  std::string session = server.dir() / "spool/alice-cd1";
  EXPECT_EQ(readFile(session + "/track001/docs/readme.txt"), "hello world");
  EXPECT_EQ(readFile(session + "/track001/big.bin"), "abcdefgh");
  EXPECT_EQ(readFile(session + "/track002/later.txt"), "z");
  struct stat status;
  ASSERT_EQ(stat((session + "/track001/docs/readme.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_mtime, 1000000000);
  ASSERT_EQ(stat((session + "/track001/big.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((session + "/track001/docs/sub").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(readFile(session + "/Velserver.info"), "sizeInKBytes=4\nfiles=3\ntracks=2\n");

  // The connection's statistics line counts the announced bytes.
  std::string connects;
  // The client can see the connection close before the statistics line is on disk, so the file is
  // polled instead of read once.
  EXPECT_TRUE(waitUntil(
      [&] {
        connects = readFile(server.dir() / "log/connects");
        return !connects.empty();
      },
      test::kServerWaitMs));
  EXPECT_NE(connects.find(" alice                "), std::string::npos) << connects;
  // The sum covers both kinds of upload and both openings of the session: 11 + 5 + 3 + 1 = 20
  // bytes.
  EXPECT_NE(connects.find("         20\n"), std::string::npos) << connects;
  // Neither the clear password nor its stored form reaches the log.
  EXPECT_EQ(server.log().find("secret"), std::string::npos);
  EXPECT_EQ(server.log().find(stored), std::string::npos);
  EXPECT_NE(server.log().find("command: <login alice ********>"), std::string::npos);
}

// One exchange: the command line, the bytes sent behind it and the final reply expected. The data
// is a std::string because one row needs a generated block of more than a megabyte.
struct UploadError {
  const char* line;
  std::string data;
  const char* reply;
};

TEST(SessionCommands, EveryUploadErrorLeavesTheStreamInStep) {
  // One megabyte is 1048576 bytes, so the row that announces 1048577 exceeds the session limit by
  // a single byte.
  ProtocolServer server("maxMBytesPerSession = 1\naudioCDSupport = off\n");
  ASSERT_TRUE(server.ready()) << server.log();
  writeFile(server.dir() / "export/shared.txt", "shared");
  CommandClient client(server.port());
  ASSERT_EQ(client.open().back(), "OK connected");

  // Even without a session the three data bytes have to be consumed. Were they left in the stream,
  // they would run into the following command line and the noop below would not get its plain OK.
  EXPECT_EQ(client.last("putFile a 3 644 1", "abc"), "ERR no open session");
  EXPECT_EQ(client.last("putFileContinue 3", "abc"), "ERR no open session");
  EXPECT_EQ(client.last("putTrack image 3", "abc"), "ERR no open session");
  EXPECT_EQ(client.last("noop"), "OK ");
  ASSERT_EQ(client.last("newSession"), "OK ");

  // The rows share one session and depend on their order. "f" must be stored as a file before
  // "f/g" can fail on it, "lnk" must be linked before a path through it is refused, and putFileEnd
  // must have closed "kept" before putFileContinue finds no open file.
  const UploadError rows[] = {
      {"putFile ../x 3 644 1", "abc", "ERR file name contains /../"},
      {"putFile a/../../x 3 644 1", "abc", "ERR file name contains /../"},
      {"putFile a -3 644 1", "", "ERR error in command"},
      {"putFile a 3x 644 1", "", "ERR error in command"},
      // Once the size is known, the data is read whatever else is wrong.
      {"putFile a 3 9z 1", "abc", "ERR error in command"},
      {"putFile a 3 644 -1", "abc", "ERR error in command"},
      {"putFile a 3 -2 1", "abc", "ERR error in command"},
      // Mode -1: permissions and times stay as the system made them.
      {"putFile keep 2 -1 0", "kk", "OK file stored"},
      {"putFileStart kept", "", "OK file created"},
      {"putFileEnd -1 0", "", "OK file closed"},
      {"mkdir keptDir -1 0", "", "OK directory created"},
      {"putFile a 3 644", "abc", "ERR error in command"},
      {"putTrack image 3 extra", "abc", "ERR error in command"},
      {"putFileContinue 4", "abcd", "ERR no open file"},
      {"putFileContinue -4", "", "ERR error in command"},
      {"putFile big 1048577 644 1", std::string(1048577, 'b'), "ERR session to big"},
      {"putFile f 1 644 1", "f", "OK file stored"},
      {"putFile f/g 2 644 1", "gg", "ERR cannot open file"},
      {"putTrack wav 4", "RIFF", "ERR no audio CD support"},
      {"putTrack MP3 4", "ID3x", "ERR no audio CD support"},
      {"putTrack image 4", "ISO!", "OK file stored"},
      {"putTrack continue 3", "abc", "OK file stored"},
      {"putTrack image -1", "", "ERR error in command"},
      {"mkdir ../d 755 1", "", "ERR file name contains /../"},
      {"mkdir d 75x 1", "", "ERR error in command"},
      {"linkFile shared.txt lnk", "", "OK file linked"},
      {"putFile lnk/y 2 644 1", "yy", "ERR file name contains link"},
      {"linkFile missing.txt other", "", "ERR File missing.txt does not exist on the server"},
      {"linkTrack missing.wav wav", "", "ERR Track missing.wav does not exist on the server"},
      {"remove ..", "", "ERR file name contains /../"},
  };
  for (const UploadError& row : rows) {
    EXPECT_EQ(client.last(row.line, row.data), row.reply) << row.line;
    // Comparing the whole reply list, and not just its last line, also catches an additional reply
    // caused by upload data that was taken for a command.
    EXPECT_EQ(client.command("noop"), Lines{"OK "}) << "after " << row.line;
  }
  // A size that does not convert leaves the data to be read as commands.
  EXPECT_EQ(client.last("putFile a abc 644 1", "noop\n"), "ERR error in command");
  EXPECT_EQ(client.replies(), Lines{"OK "});

  // The refused names wrote nothing anywhere in the spool; what mode -1
  // stored has the server's own permissions and a time of now, not 0.
  int kept = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.dir() / "spool")) {
    EXPECT_NE(entry.path().filename(), "x") << entry.path();
    std::string name = entry.path().filename();
    if (name != "keep" && name != "kept" && name != "keptDir") continue;
    struct stat status;
    ASSERT_EQ(0, stat(entry.path().c_str(), &status));
    // These are the permissions left when no mode is applied: owner access only, with the search
    // bit added for a directory.
    EXPECT_EQ(status.st_mode & 0777, S_ISDIR(status.st_mode) ? 0700u : 0600u) << name;
    // The rows sent 0 as the time, so a server that applied it would leave a date in 1970, far
    // below this bound.
    EXPECT_GT(status.st_mtime, 1000000000) << name;
    kept++;
  }
  // Without this count the loop would also pass if it had met none of the three entries.
  EXPECT_EQ(3, kept);
}

TEST(SessionCommands, ArgumentDecodingAndListingEscapes) {
  ProtocolServer server("useUTF8 = on\n");
  ASSERT_TRUE(server.ready()) << server.log();
  writeFile(server.dir() / "export/\xc3\xa4 100%", "12");
  CommandClient client(server.port());
  ASSERT_EQ(client.open().back(), "OK connected");
  EXPECT_EQ(client.last("list ."), "OK list done");
  // The name on disk is UTF-8, and its two-byte letter is listed as the single escape %E4. The
  // blank and the percent sign are escaped too, so the name remains one word that can be decoded
  // again.
  EXPECT_EQ(client.command("list ."), (Lines{"HINT f 2 %E4%20100%25", "OK list done"}));
  EXPECT_EQ(client.last("list .."), "ERR file name contains /../");
  EXPECT_EQ(client.last("list a/../b"), "ERR file name contains /../");
  EXPECT_EQ(client.last("list nothing-here"), "ERR not a directory");

  ASSERT_EQ(client.last("user noID eve"), "OK ");
  ASSERT_EQ(client.last("newSession"), "OK ");
  // Protocol 3: backslash escapes; protocol 4: percent escapes as UTF-8.
  EXPECT_EQ(client.last("setProtocol 3"), "OK ");
  EXPECT_EQ(client.last("mkdir my\\_dir 755 1"), "OK directory created");
  EXPECT_EQ(client.last("setProtocol 4"), "OK ");
  EXPECT_EQ(client.last("mkdir caf%E9%20au%u20AC 755 1"), "OK directory created");
  // The name holds no literal dots, so this is refused only if the path check runs after decoding.
  // The noop that follows shows that the one data byte was still consumed.
  EXPECT_EQ(client.last("putFile %2E%2E/x 1 644 1", "x"), "ERR file name contains /../");
  EXPECT_EQ(client.last("noop"), "OK ");

  std::string found;
  // The number in the directory name is chosen by the server, so the first nine candidates are
  // tried. The part before it comes from the user command above.
  for (int n = 1; n < 10 && found.empty(); n++) {
    char name[64];
    snprintf(name, sizeof name, "spool/:unknown_eve-%04d/track001", n);
    if (fileExists(server.dir() / name)) found = server.dir() / name;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fileExists(found + "/my dir"));
  // In UTF-8 the escape %E9 takes two bytes on disk and %u20AC takes three.
  EXPECT_TRUE(fileExists(found + "/caf\xc3\xa9 au\xe2\x82\xac"));
}

TEST(SessionCommands, AThirdClientWaitsForASessionSlotAndMayCancel) {
  ProtocolServer server("maxOpenSessions = 2\n");
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient first(server.port()), second(server.port()), third(server.port()),
      fourth(server.port());
  for (CommandClient* client : {&first, &second, &third, &fourth}) {
    ASSERT_EQ(client->open().back(), "OK connected");
  }
  ASSERT_EQ(first.last("newSession"), "OK ");
  ASSERT_EQ(second.last("newSession"), "OK ");

  // The line is sent without waiting for a final reply, because none comes until a slot is free;
  // only the rank hint arrives at once.
  third.send("newSession\n");
  EXPECT_EQ(third.readLine(), "HINT rank 1");
  // The silence is part of the check: a final reply within these 1.5 seconds would mean that a
  // third session had been opened in spite of the limit of two.
  EXPECT_EQ(third.readLine(1500), "<timeout>") << "still waiting";
  EXPECT_EQ(first.last("closeSession"), "OK ");
  // Closing the first session is enough to let the third in; it does not repeat its command.
  EXPECT_EQ(third.replies(), Lines{"OK "});

  // The fourth waits too and cancels by sending a line, which is then
  // executed as the next command.
  fourth.send("newSession\n");
  EXPECT_EQ(fourth.readLine(), "HINT rank 1");
  fourth.send("noop\n");
  EXPECT_EQ(fourth.replies(), Lines{"ERR Waiting for session cancelled."});
  // The line that cancelled the wait is not swallowed: its own reply follows the error.
  EXPECT_EQ(fourth.replies(), Lines{"OK "});
  EXPECT_EQ(second.last("closeSession"), "OK ");
  // The cancelled client is not shut out: once the second has closed its session, the same
  // connection can ask again and get a slot.
  EXPECT_EQ(fourth.last("newSession"), "OK ");
}

}  // namespace
}  // namespace vel::test
