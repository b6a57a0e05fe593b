// Velclient against the real Velserver over loopback: uploads keep names
// (blanks, "%", non-ASCII letters), bytes, modes and times; an error in
// the middle of a pipelined upload names the file it belongs to while
// every other file arrives; and the exit statuses a script relies on.
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>

#include "core/Version.h"
#include "ClientFixture.h"
#include "Connection.h"
#include "Sha256.h"
#include "UploadPlan.h"
#include "Uploader.h"

namespace vel::test {
namespace {

// Bytes that differ from file to file.
std::string contentOf(int seed, size_t size) {
  // The result has exactly `size` bytes, and a size of 0 gives an empty string, which the empty
  // file in the upload test needs.
  std::string data(size, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks of a power of
  // two, and a lost or swapped block shows in a comparison. Seed 0 starts with 0, 131, 11 (262 -
  // 251), seed 1 with 7, 138, 18. Seeds 0 to 250 each give a different first byte.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return data;
}

// The order of the steps matters: writing sets the modification time to now, so utime comes last.
// The mode is set with chmod because the mode given when a file is created is cut by the umask.
void makeFile(const std::string& path, const std::string& data, mode_t mode, time_t time) {
  writeFile(path, data);
  chmod(path.c_str(), mode);
  struct utimbuf times = {time, time};
  utime(path.c_str(), &times);
}

// GoogleTest builds a new fixture for each test, so each one has its own server and source folder,
// and sessions or accounts made in one test do not show up in another.
class ClientUpload : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on against a server
  // that did not come up; the server's log is then the message.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.log(); }

  DemoServer server_;
  TempDir source_;
};

TEST_F(ClientUpload, NamesBytesModesAndTimesArrive) {
  // A file's index in this table is also its seed and its offset in seconds from 1000000000. Both
  // loops below must therefore walk the table in the same order. The sizes cover an empty file and
  // one of 300000 bytes.
  const struct {
    const char* name;
    size_t size;
    mode_t mode;
  } files[] = {
      {"Fotos 2024/M\xc3\xbcller \xe2\x82\xac/a b.txt", 5, 0644},
      {"Fotos 2024/100%.txt", 0, 0600},
      {"\xe4\xb8\xad\xe6\x96\x87.dat", 300000, 0755},
      {"Fotos 2024/deep/er/x", 8192, 0640},
  };
  // mkdir makes one level at a time, so each parent must come before its children: "deep" before
  // "deep/er".
  mkdir((source_ / "Fotos 2024").c_str(), 0755);
  mkdir((source_ / "Fotos 2024/M\xc3\xbcller \xe2\x82\xac").c_str(), 0755);
  mkdir((source_ / "Fotos 2024/deep").c_str(), 0755);
  mkdir((source_ / "Fotos 2024/deep/er").c_str(), 0755);
  int seed = 0;
  for (const auto& f : files) {
    makeFile(source_ / f.name, contentOf(seed, f.size), f.mode, 1000000000 + seed);
    seed++;
  }
  // The folder's time is set after its files are made, since creating an entry changes the
  // modification time of the folder that holds it. The same holds on the server: the check of
  // 1200000000 below passes only if storing the files has not left a newer time on the folder.
  struct utimbuf folderTime = {1200000000, 1200000000};
  utime((source_ / "Fotos 2024").c_str(), &folderTime);

  // With the slash at the end the content of the source folder goes to the root of the session,
  // without a folder named after the source. The paths checked below rely on this.
  ClientResult r = server_.client({"upload", "--session", "s1", source_.path() + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("stored in session s1"), std::string::npos) << r.out;

  seed = 0;
  for (const auto& f : files) {
    std::string stored = server_.spool("s1") + "/" + f.name;
    struct stat info;
    ASSERT_EQ(stat(stored.c_str(), &info), 0) << f.name;
    EXPECT_EQ(readFile(stored), contentOf(seed, f.size)) << f.name;
    // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
    // sticky bits, so an unwanted extra bit fails the check too.
    EXPECT_EQ(info.st_mode & 07777, f.mode) << f.name;
    EXPECT_EQ(info.st_mtime, 1000000000 + seed) << f.name;
    seed++;
  }
  struct stat folder;
  ASSERT_EQ(stat((server_.spool("s1") + "/Fotos 2024").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mtime, 1200000000);

  // The stored session is listed for its owner.
  ClientResult sessions = server_.client({"sessions"});
  EXPECT_EQ(sessions.status, 0) << sessions.err;
  EXPECT_EQ(sessions.out, "s1\n");
}

TEST_F(ClientUpload, StatusShowsTheServersGreeting) {
  // The false leaves out the account, so this also shows that status works without logging in.
  ClientResult r = server_.client({"status"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("  Velserver ") + kProgramVersion + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  using \"VELEMU DVD+RW-EMULATOR 1.00\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  can: audioCDSupport\n"), std::string::npos) << r.out;
  // The line feed belongs to the searched text: without it, "maxSpeed 8" would also match
  // "maxSpeed 80".
  EXPECT_NE(r.out.find("  can: maxSpeed 8\n"), std::string::npos) << r.out;
}

TEST_F(ClientUpload, AnErrorNamesItsFileAndTheOthersArrive) {
  // "clash" is a file in one folder and a folder in the other: both land
  // at the root, so the second one cannot be stored. Many small files
  // around it keep several commands in flight.
  mkdir((source_ / "one").c_str(), 0755);
  mkdir((source_ / "two").c_str(), 0755);
  mkdir((source_ / "two/clash").c_str(), 0755);
  for (int i = 0; i < 200; i++) {
    writeFile(source_ / ("one/f" + std::to_string(i)), contentOf(i, 100));
    writeFile(source_ / ("two/g" + std::to_string(i)), contentOf(i, 100));
  }
  writeFile(source_ / "one/clash", "a file");
  writeFile(source_ / "two/clash/inside", "in a folder");

  // The order of the two folders decides which "clash" loses: the file from "one" goes first, so
  // "two/clash/inside" then finds a file where it needs a folder.
  ClientResult r = server_.client({"upload", "--session", "s2", source_ / "one/", source_ / "two/"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The message must carry the path on the client's side, not the name in the session, so that the
  // user can find the file.
  EXPECT_NE(r.err.find(source_ / "two/clash/inside"), std::string::npos) << r.err;
  // If answers were matched to the wrong command in flight, the error could be reported for a
  // neighbour. No path starting with "one/f" may appear.
  EXPECT_EQ(r.err.find(source_ / "one/f"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Velclient: upload failed for"), std::string::npos) << r.err;
  // Steps of 37 take six samples from each folder: 0, 37, 74, 111, 148 and 185. The seed is the
  // file's number, so content stored under a neighbour's name is noticed.
  for (int i = 0; i < 200; i += 37) {
    EXPECT_EQ(readFile(server_.spool("s2") + "/f" + std::to_string(i)), contentOf(i, 100)) << i;
    EXPECT_EQ(readFile(server_.spool("s2") + "/g" + std::to_string(i)), contentOf(i, 100)) << i;
  }
}

TEST_F(ClientUpload, LargeFilesAndTracksGoInPieces) {
  // With a piece limit of 64 KB a file of 300000 bytes goes as
  // putFileStart, five putFileContinue and putFileEnd, and as a track as
  // putTrack and four "putTrack continue".
  std::string data = contentOf(7, 300000);
  // Pieces of 65535 bytes make four full ones (262140 bytes) and a last one of 37860. As 65535
  // leaves 24 when divided by 251, each full piece starts at another point of the pattern, and
  // swapped pieces would change the content.
  makeFile(source_ / "big.bin", data, 0640, 1100000000);
  client::Connection connection("127.0.0.1", server_.port());
  ASSERT_TRUE(connection.command("setProtocol 4").ok);
  ASSERT_TRUE(connection.command(std::string("login ") + DemoServer::kUser + " " +
                                 DemoServer::kPassword)
                  .ok);
  ASSERT_TRUE(connection.command("openSession s3").ok);
  std::vector<client::UploadItem> items = client::dataItems({source_ / "big.bin"}, nullptr);
  // The same file goes up twice, as data in items[0] and as a track in items[1]; the checks after
  // the upload rely on these positions.
  items.push_back(client::trackItem(source_ / "big.bin", "iso"));
  client::Uploader uploader(connection, client::NameEncoding::kUtf8, 3);
  uploader.setPieceLimit(65536);
  uploader.computeDigests(true);
  // The upload writes its results back into the items: `error`, printed here on failure, and
  // `sha256`, compared at the end.
  EXPECT_EQ(uploader.upload(items), 0u) << items[0].error << items[1].error;
  EXPECT_TRUE(connection.command("closeSession").ok);
  EXPECT_NE(server_.log().find("command: <putFileContinue 65535>"), std::string::npos);
  EXPECT_NE(server_.log().find("command: <putTrack continue 65535>"), std::string::npos);

  std::string stored = server_.spool("s3") + "/big.bin";
  EXPECT_EQ(readFile(stored), data);
  struct stat info;
  ASSERT_EQ(stat(stored.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtime, 1100000000);
  std::string track = server_.spool("s3");
  // The last three characters of the data folder's path give way to "002.iso": the track is
  // expected beside that folder, not in it.
  track.replace(track.size() - 3, 3, "002.iso");
  EXPECT_EQ(readFile(track), data);
  // This digest is taken over the whole data in one call, while the upload went in pieces, so
  // equality shows that no piece was left out or counted twice.
  client::Sha256 digest;
  digest.update(data.data(), data.size());
  std::string expected = digest.hexDigest();
  EXPECT_EQ(items[0].sha256, expected);
  EXPECT_EQ(items[1].sha256, expected);
}

TEST_F(ClientUpload, ANewAccountAndItsPassword) {
  ClientResult added = server_.client({"account-new", "bob", "bob@example.org"}, false);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("account bob added; its password was mailed to bob@example.org"),
            std::string::npos)
      << added.out;
  std::string mail = server_.mail();
  size_t at = mail.find("User: bob, Password: ");
  ASSERT_NE(at, std::string::npos) << mail;
  // The searched text is 21 characters long, so the password starts at `at` + 21; its 8 characters
  // are taken.
  std::string mailed = mail.substr(at + 21, 8);
  // The account options must stand before the command's words. client() is told not to log in, so
  // that its own account does not get mixed with bob's.
  auto as = [&](const std::string& password, const std::vector<std::string>& words) {
    std::vector<std::string> all = {"-u", "bob", "-p", password};
    all.insert(all.end(), words.begin(), words.end());
    return server_.client(all, false);
  };
  // The three runs build on each other: the mailed password works once to set the new one, the new
  // one then logs in, and the mailed one is refused. The new password has a blank and a non-ASCII
  // letter, so it also tests the escaping of arguments.
  EXPECT_EQ(as(mailed, {"password", "n\xc3\xa9w pass"}).status, 0);
  EXPECT_EQ(as("n\xc3\xa9w pass", {"sessions"}).status, 0);
  ClientResult old = as(mailed, {"sessions"});
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("Velclient: "), std::string::npos) << old.err;
}

TEST_F(ClientUpload, ExitStatuses) {
  writeFile(source_ / "a", "a");
  // Status 2 stands for a wrong command line, including an upload without a user, and 1 for a job
  // that failed, whether the server refused it or a local file is missing. Status 3, for no
  // connection, is checked after the table.
  const struct {
    std::vector<std::string> words;
    bool logIn;
    int status;
    const char* text;  // in standard error
  } cases[] = {
      {{"burn"}, true, 2, "burn needs a PATH"},
      {{"-u", "anna", "-p", "wrong", "sessions"}, false, 1, "Velclient: "},
      {{"upload", "--session", "x", source_ / "missing"}, true, 1, "No such file or directory"},
      {{"password"}, true, 2, "wrong number of arguments"},
      {{"upload", "--session", "x", source_ / "a"}, false, 2, "upload needs -u USER"},
  };
  for (const auto& c : cases) {
    ClientResult r = server_.client(c.words, c.logIn);
    EXPECT_EQ(r.status, c.status) << c.words[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.words[0] << ": " << r.err;
  }
  // Nothing listens on a port just found free.
  std::vector<std::string> words = {kClientBinary, "-P", std::to_string(freePort()), "status"};
  // The binary is started directly because this run must go to a port other than the fixture
  // server's.
  EXPECT_EQ(runProgram(words, {}, source_ / "out", source_ / "err", 20000), 3);
  EXPECT_NE(readFile(source_ / "err").find("cannot connect to localhost port"), std::string::npos);
}

TEST(ClientRefused, TheServersTextAndStatusOne) {
  // This server needs a configuration line of its own, so the test does not use the fixture.
  DemoServer server("anonymousUse = off\n");
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir source;
  writeFile(source / "a", "a");
  ClientResult r = server.client({"burn", source / "a"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Velclient: Anonymous use is not permitted."), std::string::npos) << r.err;
  // The same server accepts a user who logs in, so the refusal above comes from the missing
  // account and not from a server that turns everyone away.
  ClientResult sessions = server.client({"sessions"});
  EXPECT_EQ(sessions.status, 0) << sessions.err;
}

}  // namespace
}  // namespace vel::test
