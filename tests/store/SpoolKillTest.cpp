// A server killed without a word (SIGKILL) in the middle of uploads,
// against the real Velserver binary on the drive emulator: after the
// restart no truncated file or track is left to burn, the counts of every
// session and of the store equal what lies on disk, and the sessions burn
// with what arrived whole, read back from the written discs.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>

#include "burn/BurnServer.h"
#include "core/String.h"
#include "protocol/Accounts.h"
#include "store/SpoolCounts.h"

namespace vel::test {
namespace {

// A client greeted, at protocol 3 and logged in as "u" (password "pw"),
// whose sessions keep their names across a restart.
std::unique_ptr<BurnClient> loggedIn(BurnServer& server) {
  std::unique_ptr<String> password(Accounts::encrypt("pw"));
  writeFile(server.dir() / "etc/accounts", std::string("u:") + password->c_str() + ":u@example.org\n");
  auto client = std::make_unique<BurnClient>(server.port());
  EXPECT_EQ(client->open().back(), "OK connected");
  EXPECT_EQ(client->last("setProtocol 3"), "OK ");
  EXPECT_EQ(client->last("login u pw"), "OK LOGIN completed");
  return client;
}

// A CD-format WAV file of `samples` bytes of sample data.
std::string cdWav(size_t samples) {
  auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::string wav = "RIFF";
  le(wav, static_cast<uint32_t>(36 + samples), 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4);
  le(wav, 1, 2);
  le(wav, 2, 2);
  le(wav, 44100, 4);
  le(wav, 176400, 4);
  le(wav, 4, 2);
  le(wav, 16, 2);
  wav += "data";
  le(wav, static_cast<uint32_t>(samples), 4);
  for (size_t i = 0; i < samples; i++) wav += static_cast<char>((i * 37) % 251);
  return wav;
}

long long sizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

TEST(SpoolKill, NoTruncatedUploadReachesADiscAfterAKill) {
  BurnServer server(
      "maxOpenSessions = 8\nimageOnTheFly = on\nmaxMBytesInSpoolDir = 4000\n"
      "maxMBytesPerSession = 100\nreservedMBytes = 1\n");
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"autoload", "0", "on"});
  auto spool = [&](const std::string& session) { return server.dir() / "spool/u-" + session; };
  const std::string whole(3000, 'a');
  const std::string track = cdWav(176400);
  const std::string longTrack = cdWav(5 * 176400);

  // Mid-file: 2 MB of a 20 MB file have arrived.
  auto midFile = loggedIn(server);
  ASSERT_EQ(midFile->last("newSession file"), "OK ");
  ASSERT_EQ(midFile->last("putFile a 3000 644 1000000000", whole), "OK file stored");
  midFile->send("putFile big 20000000 644 1000000000\n" + std::string(2 << 20, 'b'));
  // Mid-track: a whole audio track, then a second one cut after a third.
  auto midTrack = loggedIn(server);
  ASSERT_EQ(midTrack->last("newSession track"), "OK ");
  ASSERT_EQ(midTrack->putTrack("wav", track), "OK file stored");
  midTrack->send("putTrack wav " + std::to_string(longTrack.size()) + "\n" + longTrack.substr(0, 300000));
  ASSERT_TRUE(waitUntil(
      [&] {
        return sizeOf(spool("file") + "/track001/big") == (2 << 20) &&
               sizeOf(spool("track") + "/track002.wav") > 65536;
      },
      test::kServerWaitMs))
      << sizeOf(spool("file") + "/track001/big") << " " << sizeOf(spool("track") + "/track002.wav");
  // Right after an upload: killed before the info writer's next look, as
  // far as the test can tell; the counts must hold either way.
  auto after = loggedIn(server);
  ASSERT_EQ(after->last("newSession after"), "OK ");
  ASSERT_EQ(after->last("putFile x 5000 644 1000000000", std::string(5000, 'x')), "OK file stored");
  int status = server.process().stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  midFile.reset();
  midTrack.reset();
  after.reset();

  ASSERT_TRUE(server.process().startAndWaitReady()) << server.log();
  std::string log = server.log();
  EXPECT_FALSE(fileExists(spool("file") + "/track001/big"));
  EXPECT_FALSE(fileExists(spool("track") + "/track002.wav"));
  EXPECT_NE(log.find("removed the incomplete upload " + spool("file") + "/track001/big"), std::string::npos)
      << log;
  EXPECT_NE(log.find("removed the incomplete upload " + spool("track") + "/track002.wav"), std::string::npos)
      << log;
  int total = 0;
  auto client = loggedIn(server);
  for (const char* session : {"file", "track", "after"}) {
    OnDisk disk = countOnDisk(spool(session));
    total += disk.kiloBytes;
    EXPECT_EQ(infoCounters(readFile(spool(session) + "/Velserver.info")), disk) << session;
    EXPECT_EQ(client->command(std::string("getSessionInfo ") + session),
              (Lines{"HINT files " + std::to_string(disk.files), "HINT tracks " + std::to_string(disk.tracks),
                     "OK "}))
        << session;
  }
  EXPECT_EQ(countedKiloBytes(log), total) << log;
  EXPECT_EQ(countOnDisk(spool("after")).files, 1);

  // The sessions burn with what arrived whole, and the discs hold that.
  ASSERT_EQ(client->last("openSession file"), "OK ");
  ASSERT_EQ(client->last("setRockRidge"), "OK ");
  BurnResult data = client->burn();
  ASSERT_EQ(data.reply, "OK cdrecord success") << ::testing::PrintToString(data.lines) << server.log();
  ASSERT_EQ(client->last("openSession track"), "OK ");
  BurnResult audio = client->burn();
  ASSERT_EQ(audio.reply, "OK cdrecord success") << ::testing::PrintToString(audio.lines) << server.log();
  std::vector<std::string> discs = server.writtenDiscs();
  ASSERT_EQ(discs.size(), 2u);
  EXPECT_EQ(IsoReader::files(discs[0] + "/disc.iso"), std::vector<std::string>{"/a"});
  EXPECT_EQ(IsoReader::file(discs[0] + "/disc.iso", "/a"), whole);
  std::string written = readFile(discs[1] + "/track01.wav");
  ASSERT_GE(written.size(), track.size());
  EXPECT_EQ(written.substr(44, track.size() - 44), track.substr(44));
  EXPECT_FALSE(fileExists(discs[1] + "/track02.wav"));
}

}  // namespace
}  // namespace vel::test
