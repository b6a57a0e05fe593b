// Faults the spool survives, tried against the real Velserver binary: the
// server stopped while sessions are open and uploads run, and a spool
// file system that fills up during an upload.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/String.h"
#include "protocol/CommandClient.h"
#include "store/SpoolCounts.h"
#include "support/LoggedInClient.h"
#include "support/TmpfsMount.h"

namespace vel::test {
namespace {

const char kRoom[] =
    "maxOpenSessions = 16\n"
    "imageOnTheFly = on\n"
    "maxMBytesInSpoolDir = 4000\n"
    "maxMBytesPerSession = 100\n"
    "reservedMBytes = 1\n";

std::unique_ptr<CommandClient> loggedIn(ProtocolServer& server) {
  return loggedInClient(server.dir() / "etc/accounts", server.port());
}

std::string infoOf(ProtocolServer& server, const std::string& directory) {
  return readFile(server.dir() / "spool/" + directory + "/Velserver.info");
}

TEST(SpoolFaults, AStopKeepsWhatOpenSessionsHold) {
  ProtocolServer server(kRoom);
  ASSERT_TRUE(server.ready()) << server.log();
  std::vector<std::unique_ptr<CommandClient>> clients;
  for (int i = 0; i < 8; i++) {
    clients.push_back(loggedIn(server));
    ASSERT_EQ(clients.back()->last("newSession s" + std::to_string(i)), "OK ");
    ASSERT_EQ(clients.back()->last("putFile one 3000 644 1000000000", std::string(3000, 'a')),
              "OK file stored");
    ASSERT_EQ(clients.back()->last("putFile two 5 644 1000000000", "hello"), "OK file stored");
  }
  // Three of them are in the middle of a large upload when the stop comes.
  for (int i = 5; i < 8; i++) {
    clients[i]->send("putFile big 20000000 644 1000000000\n" + std::string(2000000, 'b'));
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        struct stat big;
        for (int i = 5; i < 8; i++) {
          std::string path = server.dir() / "spool/u-s" + std::to_string(i) + "/track001/big";
          if (stat(path.c_str(), &big) != 0 || big.st_size < 1000000) return false;
        }
        return true;
      },
      10000));
  int status = server.process().stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(server.process().errors(), "");
  std::string log = server.log();
  EXPECT_NE(log.find("L1 sigTermHandler: preparing for termination"), std::string::npos) << log;

  for (int i = 0; i < 8; i++) {
    std::string info = infoOf(server, "u-s" + std::to_string(i));
    int files = 0, tracks = 0, size = 0;
    ASSERT_EQ(3, sscanf(info.c_str(), "sizeInKBytes=%d\nfiles=%d\ntracks=%d", &size, &files, &tracks))
        << "session " << i << ": \"" << info << "\"";
    EXPECT_EQ(i < 5 ? 2 : 3, files) << i;
    EXPECT_EQ(1, tracks) << i;
    struct stat big;
    std::string path = server.dir() / "spool/u-s" + std::to_string(i) + "/track001/big";
    long long expected = 3 + 1 + (stat(path.c_str(), &big) == 0 ? (big.st_size + 1023) / 1024 : 0);
    // Chunks are charged as they arrive: the charge may run one chunk
    // ahead of the bytes the file holds.
    EXPECT_GE(size, expected) << i;
    EXPECT_LE(size, expected + 64) << i;
  }

  // A restart finds the sessions with their counts. Those the stop left
  // open are counted again from their files: the half files go, each
  // with a log line, and the store counts what is left.
  ASSERT_TRUE(server.process().startAndWaitReady()) << server.log();
  int left = 0;
  for (int i = 0; i < 8; i++) {
    std::string directory = server.dir() / "spool/u-s" + std::to_string(i);
    EXPECT_FALSE(fileExists(directory + "/track001/big")) << i;
    EXPECT_EQ(infoCounters(infoOf(server, "u-s" + std::to_string(i))), countOnDisk(directory)) << i;
    left += countOnDisk(directory).kiloBytes;
  }
  EXPECT_EQ(left, 8 * (3 + 1));
  EXPECT_EQ(countedKiloBytes(server.log()), left) << server.log();
  EXPECT_NE(server.log().find("removed the incomplete upload"), std::string::npos) << server.log();
  auto client = loggedIn(server);
  CommandClient& again = *client;
  EXPECT_EQ(again.command("getSessionInfo s1"), (Lines{"HINT files 2", "HINT tracks 1", "OK "}));
  EXPECT_EQ(again.last("openSession s1"), "OK ");
  // A reopened session puts new files into a new data track.
  EXPECT_EQ(again.last("putFile three 1 644 1000000000", "x"), "OK file stored");
  EXPECT_EQ(again.last("closeSession"), "OK ");
  EXPECT_EQ(again.command("getSessionInfo s1"), (Lines{"HINT files 3", "HINT tracks 2", "OK "}));
}

// Killed without a word (SIGKILL): the open sessions' info files were
// kept current while they worked, so a restart finds their counts and
// the store counts the spool as it lies on disk.
TEST(SpoolFaults, AKilledServerLeavesTheOpenSessionsCounted) {
  ProtocolServer server(kRoom);
  ASSERT_TRUE(server.ready()) << server.log();
  std::vector<std::unique_ptr<CommandClient>> clients;
  for (int i = 0; i < 5; i++) {
    clients.push_back(loggedIn(server));
    ASSERT_EQ(clients.back()->last("newSession k" + std::to_string(i)), "OK ");
  }
  // Different work in each: small files, files and an image track, many
  // files in folders, one closed before the end, and one in the middle of
  // a large file whose client has sent 2 MB of 20 and waits.
  ASSERT_EQ(clients[0]->last("putFile a 3000 644 1000000000", std::string(3000, 'a')), "OK file stored");
  ASSERT_EQ(clients[0]->last("putFile b 1 644 1000000000", "b"), "OK file stored");
  ASSERT_EQ(clients[1]->last("putFile c 5000 644 1000000000", std::string(5000, 'c')), "OK file stored");
  ASSERT_EQ(clients[1]->last("putTrack image 200000", std::string(200000, 'i')), "OK file stored");
  for (int f = 0; f < 50; f++) {
    ASSERT_EQ(clients[2]->last("putFile d" + std::to_string(f % 5) + "/f" + std::to_string(f) +
                                   " 1500 644 1000000000",
                               std::string(1500, 'f')),
              "OK file stored");
  }
  ASSERT_EQ(clients[3]->last("putFile e 2048 644 1000000000", std::string(2048, 'e')), "OK file stored");
  ASSERT_EQ(clients[3]->last("closeSession"), "OK ");
  clients[4]->send("putFile big 20000000 644 1000000000\n" + std::string(2 << 20, 'b'));

  // Within a second of the last upload every info file holds what its
  // session has on disk. The half-sent file is there as far as it came
  // (a killed server cannot take it back) and counted so.
  auto spool = [&](int i) { return server.dir() / "spool/u-k" + std::to_string(i); };
  ASSERT_TRUE(waitUntil([&] { return fileExists(spool(4) + "/track001/big") &&
                                     std::filesystem::file_size(spool(4) + "/track001/big") == (2 << 20); },
                        10000));
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(waitUntil([&] { return infoCounters(readFile(spool(i) + "/Velserver.info")) == countOnDisk(spool(i)); },
                          test::kServerWaitMs))
        << "session " << i << ": info " << infoCounters(readFile(spool(i) + "/Velserver.info"))
        << ", on disk " << countOnDisk(spool(i));
  }
  int status = server.process().stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  clients.clear();

  ASSERT_TRUE(server.process().startAndWaitReady()) << server.log();
  // The restart deletes the half file: it never arrived whole.
  EXPECT_FALSE(fileExists(spool(4) + "/track001/big"));
  int onDisk = 0;
  for (int i = 0; i < 5; i++) onDisk += countOnDisk(spool(i)).kiloBytes;
  EXPECT_EQ(countedKiloBytes(server.log()), onDisk) << server.log();
  auto client = loggedIn(server);
  for (int i = 0; i < 5; i++) {
    OnDisk disk = countOnDisk(spool(i));
    EXPECT_EQ(client->command("getSessionInfo k" + std::to_string(i)),
              (Lines{"HINT files " + std::to_string(disk.files), "HINT tracks " + std::to_string(disk.tracks), "OK "}))
        << "session " << i;
  }
  // A killed session reopens with its counters: the next file starts a
  // new data track.
  ASSERT_EQ(client->last("openSession k1"), "OK ");
  EXPECT_EQ(client->last("putFile g 10 644 1000000000", std::string(10, 'g')), "OK file stored");
  EXPECT_TRUE(fileExists(spool(1) + "/track003/g"));
}

// A client that vanishes in the middle of a file or an image track: the
// half file goes, the half track stays counted as it lies on disk, other
// clients go on, and the info file holds what the session kept.
TEST(SpoolFaults, AClientThatVanishesMidUploadLeavesTheAccountsTrue) {
  ProtocolServer server(kRoom);
  ASSERT_TRUE(server.ready()) << server.log();
  auto other = loggedIn(server);
  ASSERT_EQ(other->last("newSession other"), "OK ");
  pid_t pid = server.process().pid();
  int descriptors = openDescriptors(pid);
  int threads = threadsOf(pid);
  {
    auto client = loggedIn(server);
    ASSERT_EQ(client->last("newSession gone"), "OK ");
    ASSERT_EQ(client->last("putFile kept 4096 644 1000000000", std::string(4096, 'k')), "OK file stored");
    client->send("putFile half 1000000 644 1000000000\n" + std::string(300000, 'h'));
    ASSERT_TRUE(
        waitUntil([&] { return fileExists(server.dir() / "spool/u-gone/track001/half"); }, kServerWaitMs));
  }  // the connection closes with the file half sent
  // While the upload ran, the info file may have been brought up to date
  // with the half file counted; the close takes it back.
  std::string info = server.dir() / "spool/u-gone/Velserver.info";
  EXPECT_TRUE(
      waitUntil([&] { return readFile(info) == "sizeInKBytes=4\nfiles=1\ntracks=1\n"; }, kServerWaitMs))
      << readFile(info) << server.log();
  EXPECT_FALSE(fileExists(server.dir() / "spool/u-gone/track001/half"));
  EXPECT_EQ(other->last("putFile f 1 644 1000000000", "f"), "OK file stored");

  {
    auto client = loggedIn(server);
    ASSERT_EQ(client->last("openSession gone"), "OK ");
    client->send("putTrack image 1000000\n" + std::string(200000, 'i'));
    ASSERT_TRUE(
        waitUntil([&] { return fileExists(server.dir() / "spool/u-gone/track002.iso"); }, kServerWaitMs));
  }
  // The image track keeps what arrived: it is on disk and counted.
  ASSERT_TRUE(waitUntil([&] { return readFile(info).find("tracks=2") != std::string::npos; }, kServerWaitMs))
      << readFile(info);
  struct stat image;
  ASSERT_EQ(0, stat((server.dir() / "spool/u-gone/track002.iso").c_str(), &image));
  int size = 0, files = 0, tracks = 0;
  ASSERT_EQ(3, sscanf(readFile(info).c_str(), "sizeInKBytes=%d\nfiles=%d\ntracks=%d", &size, &files, &tracks));
  EXPECT_EQ(size, 4 + (image.st_size + 1023) / 1024);
  EXPECT_EQ(other->last("noop"), "OK ");
  // A finished connection thread stays a while for the next connection.
  // The two clients above came one after the other, so the second reused
  // the first one's thread and one waits now; a thread stuck on a
  // vanished client would have made the second client need a new one.
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(pid) == descriptors && threadsOf(pid) <= threads + 1; },
                        test::kServerWaitMs))
      << "descriptors " << descriptors << " -> " << openDescriptors(pid) << ", threads " << threads
      << " -> " << threadsOf(pid);
}

TEST(SpoolFaults, AnUploadThatFillsTheDiskLeavesNoPartialFile) {
  ProtocolServer server(std::string(kRoom) + "maxMBytesPerSession = 200\n");
  // The server is up already: stop it, put the small spool in place,
  // start it again on it.
  ASSERT_TRUE(server.ready()) << server.log();
  server.process().stop(SIGTERM);
  TmpfsMount spool(server.dir() / "spool", 24);
  if (!spool.mounted()) GTEST_SKIP() << "mounting a file system for the spool needs root";
  ASSERT_TRUE(server.process().startAndWaitReady()) << server.log();

  auto session = loggedIn(server);
  CommandClient& client = *session;
  ASSERT_EQ(client.last("newSession full"), "OK ");
  ASSERT_EQ(client.last("putFile small 2048 644 1000000000", std::string(2048, 's')), "OK file stored");
  EXPECT_EQ(client.last("putFile big 41943040 644 1000000000", std::string(41943040, 'b')),
            "ERR out of disk space");
  EXPECT_EQ(client.last("noop"), "OK ") << "the stream is out of step";
  EXPECT_FALSE(fileExists(server.dir() / "spool/u-full/track001/big"));
  EXPECT_EQ(client.last("putFile after 4096 644 1000000000", std::string(4096, 'a')), "OK file stored");
  EXPECT_EQ(client.last("closeSession"), "OK ");
  EXPECT_EQ(infoOf(server, "u-full"), "sizeInKBytes=6\nfiles=2\ntracks=1\n");
  EXPECT_EQ(client.command("getSessionInfo full"), (Lines{"HINT files 2", "HINT tracks 1", "OK "}));
  server.process().stop(SIGTERM);
}

}  // namespace
}  // namespace vel::test
