// Audio tracks through the real server and the real decoders: uploads in
// one chunk and in several, Ogg Vorbis at other rates, decoders that stop,
// find nothing or write many messages, linked exported files, and that no
// decoder is left behind, also when a client goes away in the middle of a
// track.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"
#include "support/ChildProgram.h"
#include "support/ProcessIo.h"

namespace vel::test {
namespace {

constexpr long kOneSecond = 176400;
constexpr long kMp3Frame = 1152 * 4;
constexpr long kVorbisBlock = 2048 * 4;
// How long a decoder may take to start, to write or to end, and a server
// to answer: generous, since the wait ends as soon as the condition holds
// and under a sanitizer on a loaded machine a start takes seconds.
constexpr int kWaitMs = 60000;
const char* const kDecoders[] = {"mpg123", "ogg123", "sox"};

uint32_t le32(const std::string& data, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool isLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

struct Decoder {
  pid_t pid;
  std::string name;  // with " (zombie)" when it has ended unreaped
};

// The running decoder programs whose parent is `parent`.
std::vector<Decoder> decoderProcessesOf(pid_t parent) {
  std::vector<Decoder> found;
  for (const ChildProcess& child : childrenOf(parent)) {
    for (const char* decoder : kDecoders) {
      if (child.name == decoder) found.push_back({child.pid, child.name + (child.zombie ? " (zombie)" : "")});
    }
  }
  return found;
}

// Names of the running decoder programs whose parent is `parent`.
std::vector<std::string> decodersOf(pid_t parent) {
  std::vector<std::string> names;
  for (const Decoder& decoder : decoderProcessesOf(parent)) names.push_back(decoder.name);
  return names;
}

void make(const std::vector<std::string>& words, const std::string& outPath = "") {
  ChildProgram::Output output;
  output.outPath = outPath;
  ASSERT_EQ(0, ChildProgram::run(words, 60000, output)) << words[0];
}

// How many child processes of `program` (a base name) the server's log
// shows started: its command lines "Process: <path>".
int startsOf(const std::string& log, const std::string& program) {
  static const std::string kCommand = "Process: <";
  int count = 0;
  for (size_t at = log.find(kCommand); at != std::string::npos; at = log.find(kCommand, at + 1)) {
    size_t begin = at + kCommand.size();
    size_t end = log.find('>', begin);
    if (end == std::string::npos) break;
    std::string path = log.substr(begin, end - begin);
    size_t slash = path.rfind('/');
    if (path.substr(slash == std::string::npos ? 0 : slash + 1) == program) count++;
  }
  return count;
}

// The sizeInKBytes line of a session's info file, or -1.
int chargedKBytes(const std::string& session) {
  std::string info = readFile(session + "/Velserver.info");
  int size = -1;
  if (sscanf(info.c_str(), "sizeInKBytes=%d", &size) != 1) return -1;
  return size;
}

// One server for the suite, with an account and the fixtures in its
// export directory: one second of a tone as CD WAV, Ogg and MP3, the same
// at 22050 Hz as WAV, as Ogg at 48 kHz mono and at 22050 Hz stereo, and
// junk.
class AudioUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ProtocolServer("removeSessions = off\n");
    ASSERT_TRUE(server_->ready()) << server_->log();
    std::unique_ptr<String> password(Accounts::encrypt("secret"));
    writeFile(server_->dir() / "etc/accounts", std::string("alice:") + password->c_str() + ":alice@example.org\n");
    std::string dir = server_->dir() / "export/";
    make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", dir + "tone.wav", "synth", "1", "sine", "440"});
    make({"lame", "--quiet", dir + "tone.wav", dir + "tone.mp3"});
    make({"oggenc", "-Q", dir + "tone.wav", "-o", dir + "tone.ogg"});
    make({"sox", "-n", "-r", "22050", "-b", "16", "-c", "2", dir + "half.wav", "synth", "1", "sine", "440"});
    make({"oggenc", "-Q", dir + "half.wav", "-o", dir + "half.ogg"});
    make({"sox", "-n", "-r", "48000", "-b", "16", "-c", "1", dir + "mono48.wav", "synth", "1", "sine", "440"});
    make({"oggenc", "-Q", dir + "mono48.wav", "-o", dir + "mono48.ogg"});
    // mpg123 takes in up to about 64 KB of junk and ends without a sample;
    // more makes it give up while input remains.
    make({"head", "-c", "20000", "/dev/urandom"}, dir + "junk.bin");
    make({"head", "-c", "200000", "/dev/urandom"}, dir + "noise.bin");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string exported(const std::string& name) { return readFile(server_->dir() / ("export/" + name)); }
  static std::string session(const std::string& name) { return server_->dir() / "spool/alice-" + name; }
  static pid_t serverPid() { return server_->process().pid(); }

  // A logged-in client with the session `name` open.
  static std::unique_ptr<CommandClient> openSession(const std::string& name) {
    auto client = std::make_unique<CommandClient>(server_->port());
    EXPECT_EQ("OK connected", client->open().back());
    EXPECT_EQ("OK ", client->last("setProtocol 3"));
    EXPECT_EQ("OK LOGIN completed", client->last("login alice secret"));
    EXPECT_EQ("OK ", client->last("newSession " + name));
    return client;
  }

  static std::string putTrack(CommandClient& client, const std::string& type, const std::string& data) {
    return client.last("putTrack " + type + " " + std::to_string(data.size()), data);
  }

  static void expectNoDecoderLeft() {
    EXPECT_TRUE(waitUntil([] { return decodersOf(serverPid()).empty(); }, kWaitMs))
        << ::testing::PrintToString(decodersOf(serverPid()));
  }

  static void expectCDTrack(const std::string& track, long dataSize, long allowance, const std::string& what) {
    ASSERT_GE(track.size(), 44u) << what;
    EXPECT_EQ("RIFF", track.substr(0, 4)) << what;
    EXPECT_EQ("WAVEfmt ", track.substr(8, 8)) << what;
    EXPECT_EQ(44100u, le32(track, 24)) << what;
    EXPECT_EQ(176400u, le32(track, 28)) << what;
    EXPECT_EQ(track.size() - 44, le32(track, 40)) << what;
    EXPECT_EQ(track.size() - 8, le32(track, 4)) << what;
    EXPECT_NEAR(dataSize, static_cast<long>(track.size()) - 44, allowance) << what;
  }

  static ProtocolServer* server_;
};

ProtocolServer* AudioUploadTest::server_ = nullptr;

TEST_F(AudioUploadTest, UploadedTracksBecomeCDAudio) {
  auto client = openSession("cd");
  EXPECT_EQ("OK file stored", putTrack(*client, "wav", exported("tone.wav")));
  EXPECT_EQ("OK file stored", putTrack(*client, "OGG", exported("tone.ogg")));
  EXPECT_EQ("OK file stored", putTrack(*client, "mp3", exported("tone.mp3")));
  // The same MP3 again in four chunks, with other commands between them.
  std::string mp3 = exported("tone.mp3");
  size_t cuts[] = {0, 1, 4097, 9000, mp3.size()};
  EXPECT_EQ("OK file stored", putTrack(*client, "mp3", mp3.substr(0, cuts[1])));
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ("OK ", client->last("noop"));
    EXPECT_EQ("OK file stored", putTrack(*client, "continue", mp3.substr(cuts[i], cuts[i + 1] - cuts[i])));
  }
  EXPECT_EQ("OK ", client->last("closeSession"));

  std::string dir = session("cd");
  std::string wav = readFile(dir + "/track001.wav");
  expectCDTrack(wav, kOneSecond, 0, "wav");
  EXPECT_EQ(exported("tone.wav").substr(44), wav.substr(44));
  expectCDTrack(readFile(dir + "/track002.wav"), kOneSecond, kVorbisBlock, "ogg");
  std::string whole = readFile(dir + "/track003.wav");
  expectCDTrack(whole, kOneSecond, kMp3Frame, "mp3");
  EXPECT_TRUE(whole == readFile(dir + "/track004.wav")) << "chunked mp3 differs";
  EXPECT_GE(chargedKBytes(dir), static_cast<int>(4 * (kOneSecond + 44) / 1024));
  expectNoDecoderLeft();
}

TEST_F(AudioUploadTest, OggAtOtherRatesIsConvertedAndCDFormatOggStaysWithOgg123) {
  // The decoder of each Ogg track shows in the server's command lines.
  struct Case {
    const char* file;
    const char* decoder;
  } cases[] = {{"mono48.ogg", "sox"}, {"half.ogg", "sox"}, {"tone.ogg", "ogg123"}};
  auto client = openSession("rates");
  for (const Case& c : cases) {
    int before = startsOf(server_->log(), c.decoder);
    EXPECT_EQ("OK file stored", putTrack(*client, "ogg", exported(c.file))) << c.file;
    EXPECT_TRUE(waitUntil([&] { return startsOf(server_->log(), c.decoder) == before + 1; }, kWaitMs))
        << c.file << " not decoded by " << c.decoder;
  }
  EXPECT_EQ("OK ", client->last("closeSession"));
  for (int i = 0; i < 3; i++) {
    char name[32];
    snprintf(name, sizeof name, "/track%03d.wav", i + 1);
    expectCDTrack(readFile(session("rates") + name), kOneSecond, kVorbisBlock, cases[i].file);
  }
  expectNoDecoderLeft();
}

TEST_F(AudioUploadTest, DecoderTroubleIsReportedAndTheStreamStaysInStep) {
  auto client = openSession("trouble");
  // mpg123 gives up on the noise while much of the chunk is unread.
  EXPECT_EQ("ERR unexpected end of converter", putTrack(*client, "mp3", exported("noise.bin")));
  EXPECT_EQ("OK ", client->last("noop"));
  EXPECT_EQ("ERR unexpected end of converter", putTrack(*client, "continue", std::string(5000, 'x')));
  EXPECT_EQ("OK ", client->last("noop"));
  // Small junk is read to its end without a sample: the client learns it
  // when the track is closed, here by the next upload, which is stored
  // all the same, whatever its kind.
  std::string tone = exported("tone.wav");
  EXPECT_EQ("OK file stored", putTrack(*client, "mp3", exported("junk.bin")));
  EXPECT_EQ(client->command("putTrack wav " + std::to_string(tone.size()), tone),
            (Lines{"INFO no audio in track 2", "OK file stored"}));
  EXPECT_EQ("OK file stored", putTrack(*client, "mp3", exported("junk.bin")));
  EXPECT_EQ(client->command("putFile a.txt 1 644 1000000000", "a"),
            (Lines{"INFO no audio in track 4", "OK file stored"}));
  EXPECT_EQ("OK ", client->last("noop")) << "the notice is given once";
  EXPECT_EQ("OK ", client->last("closeSession"));
  EXPECT_NE(server_->log().find("Session::closeAudioTrack: no audio in track 4"), std::string::npos);

  std::string dir = session("trouble");
  for (const char* name : {"/track002.wav", "/track004.wav"}) {
    std::string empty = readFile(dir + name);
    ASSERT_EQ(44u, empty.size()) << name;
    EXPECT_EQ(36u, le32(empty, 4)) << name;
    EXPECT_EQ(0u, le32(empty, 40)) << name;
  }
  EXPECT_EQ("a", readFile(dir + "/track005/a.txt"));
  expectCDTrack(readFile(dir + "/track003.wav"), kOneSecond, 0, "wav after the errors");
  expectNoDecoderLeft();
}

TEST_F(AudioUploadTest, LinkedTracksAreLinkedOrDecoded) {
  auto client = openSession("linked");
  EXPECT_EQ("OK track linked", client->last("linkTrack tone.wav wav"));
  EXPECT_EQ("OK ", client->last("closeSession"));
  EXPECT_TRUE(isLink(session("linked") + "/track001.wav"));
  EXPECT_EQ(0, chargedKBytes(session("linked")));

  client = openSession("decoded");
  EXPECT_EQ("OK track linked", client->last("linkTrack half.wav wav"));
  EXPECT_EQ("OK track linked", client->last("linkTrack tone.mp3 mp3"));
  EXPECT_EQ("OK track linked", client->last("linkTrack tone.ogg ogg"));
  EXPECT_EQ("ERR no audio in track 4", client->last("linkTrack junk.bin mp3"));
  EXPECT_EQ("OK ", client->last("noop"));
  EXPECT_EQ("OK ", client->last("closeSession"));
  std::string dir = session("decoded");
  struct Row {
    const char* track;
    long allowance;
  } rows[] = {{"/track001.wav", 0}, {"/track002.wav", kMp3Frame}, {"/track003.wav", kVorbisBlock}};
  long total = 0;
  for (const Row& row : rows) {
    EXPECT_FALSE(isLink(dir + row.track)) << row.track;
    std::string track = readFile(dir + row.track);
    expectCDTrack(track, kOneSecond, row.allowance, row.track);
    total += static_cast<long>(track.size());
  }
  EXPECT_GE(chargedKBytes(dir), static_cast<int>(total / 1024));
  expectNoDecoderLeft();
}

TEST_F(AudioUploadTest, NoDecoderOutlivesAClientThatGoesAway) {
  for (const char* type : {"wav", "mp3", "ogg"}) {
    std::string data = exported(std::string("tone.") + type);
    // In the middle of a chunk: half of the announced bytes sent.
    auto client = openSession(std::string("gone-") + type);
    client->send("putTrack " + std::string(type) + " " + std::to_string(data.size()) + "\n" +
                 data.substr(0, data.size() / 2));
    EXPECT_TRUE(waitUntil([] { return !decodersOf(serverPid()).empty(); }, kWaitMs)) << type;
    client.reset();
    expectNoDecoderLeft();
    // Between chunks: the decoder waits for more of the track.
    client = openSession(std::string("idle-") + type);
    EXPECT_EQ("OK file stored", putTrack(*client, type, data.substr(0, data.size() / 2)));
    // Until its exec the child still bears the server's name.
    EXPECT_TRUE(waitUntil([] { return !decodersOf(serverPid()).empty(); }, kWaitMs)) << type;
    client.reset();
    expectNoDecoderLeft();
  }
  // The server still serves.
  auto client = openSession("after");
  EXPECT_EQ("OK file stored", putTrack(*client, "wav", exported("tone.wav")));
  EXPECT_EQ("OK ", client->last("closeSession"));
}

// A decoder killed between two chunks of its track: the next chunk fails
// with the converter's error and is drained, the dead decoder is reaped,
// and the next track is decoded by a new one.
TEST_F(AudioUploadTest, ADecoderKilledMidTrackFailsOnlyItsTrack) {
  for (const char* type : {"mp3", "ogg"}) {
    std::string data = exported(std::string("tone.") + type);
    auto client = openSession(std::string("killed") + type);
    EXPECT_EQ("OK file stored", putTrack(*client, type, data.substr(0, data.size() / 2))) << type;
    ASSERT_TRUE(waitUntil([] { return !decoderProcessesOf(serverPid()).empty(); }, kWaitMs)) << type;
    for (const Decoder& decoder : decoderProcessesOf(serverPid())) kill(decoder.pid, SIGKILL);
    // Dead, not yet reaped by the server: the next chunk meets no reader.
    ASSERT_TRUE(waitUntil(
        [] {
          for (const Decoder& decoder : decoderProcessesOf(serverPid())) {
            if (decoder.name.find("(zombie)") == std::string::npos) return false;
          }
          return true;
        },
        kWaitMs));
    std::string rest = data.substr(data.size() / 2);
    EXPECT_EQ("ERR unexpected end of converter", putTrack(*client, "continue", rest)) << type;
    EXPECT_EQ("OK ", client->last("noop")) << type;
    EXPECT_EQ("OK file stored", putTrack(*client, type, data)) << type;
    EXPECT_EQ("OK ", client->last("closeSession")) << type;
    expectCDTrack(readFile(session(std::string("killed") + type) + "/track002.wav"), kOneSecond,
                  std::string(type) == "mp3" ? kMp3Frame : kVorbisBlock, type);
    expectNoDecoderLeft();
  }
}

// A decoder killed once it has taken every byte sent: nothing fails on the
// way, so the track's close reports it, ahead of the next command's reply.
TEST_F(AudioUploadTest, ADecoderKilledAfterItsLastChunkIsReported) {
  auto client = openSession("killedlast");
  EXPECT_EQ("OK file stored", putTrack(*client, "mp3", exported("tone.mp3")));
  // Killed once it has written a frame of samples: the bytes are in its
  // pipe then, whereas a decoder killed before its first output (on a
  // loaded machine it may not have decoded anything yet) leaves a track
  // without audio, which is reported as such.
  ASSERT_TRUE(waitUntil(
      [] {
        std::vector<Decoder> decoders = decoderProcessesOf(serverPid());
        return decoders.size() == 1 && bytesWrittenBy(decoders[0].pid) >= kMp3Frame;
      },
      kWaitMs))
      << ::testing::PrintToString(decodersOf(serverPid()));
  for (const Decoder& decoder : decoderProcessesOf(serverPid())) kill(decoder.pid, SIGKILL);
  EXPECT_EQ(client->command("putFile a.txt 1 644 1000000000", "a"),
            (Lines{"INFO decoder of track 1 ended by signal 9", "OK file stored"}));
  EXPECT_EQ("OK ", client->last("closeSession"));
  expectNoDecoderLeft();
}

TEST(AudioUploadDecoder, ADecoderThatCannotRunEndsTheChunk) {
  // The configured mpg123 passes the start-up checks and is gone when the
  // track comes, as after an uninstall.
  TempDir bin;
  ASSERT_EQ(0, symlink("/usr/bin/mpg123", (bin / "mpg123").c_str()));
  ProtocolServer server("mpg123Path = " + (bin / "mpg123") + "\n");
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_EQ(0, unlink((bin / "mpg123").c_str()));
  make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", server.dir() / "tone.wav", "synth", "1", "sine", "440"});
  CommandClient client(server.port());
  ASSERT_EQ("OK connected", client.open().back());
  ASSERT_EQ("OK ", client.last("newSession"));
  std::string data(200000, 'm');
  EXPECT_EQ("ERR unexpected end of converter",
            client.last("putTrack mp3 " + std::to_string(data.size()), data));
  EXPECT_EQ("OK ", client.last("noop"));
  std::string wav = readFile(server.dir() / "tone.wav");
  EXPECT_EQ("OK file stored", client.last("putTrack wav " + std::to_string(wav.size()), wav));
  EXPECT_EQ(1u, decodersOf(server.process().pid()).size());
  EXPECT_EQ("OK ", client.last("closeSession"));
  EXPECT_TRUE(waitUntil([&] { return decodersOf(server.process().pid()).empty(); }, kWaitMs));
}

TEST(AudioUploadDecoder, ADecoderWritingManyMessagesStillEndsItsTrack) {
  // An mpg123 that first writes 250 KB of warnings, as for a damaged file,
  // then decodes: the track is stored whole and the server goes on.
  TempDir bin;
  std::string script = bin / "mpg123";
  std::ofstream(script) << "#!/bin/sh\n"
                           "case \"$1\" in --longhelp) exec mpg123 \"$@\";; esac\n"
                           "yes 'Note: Illegal Audio-MPEG-Header 0x00000000 at offset 4242.' | head -c 250000 >&2\n"
                           "exec mpg123 \"$@\"\n";
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  ProtocolServer server("mpg123Path = " + script + "\nremoveSessions = off\n");
  ASSERT_TRUE(server.ready()) << server.log();
  make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", server.dir() / "tone.wav", "synth", "1", "sine", "440"});
  make({"lame", "--quiet", server.dir() / "tone.wav", server.dir() / "tone.mp3"});
  CommandClient client(server.port());
  ASSERT_EQ("OK connected", client.open().back());
  ASSERT_EQ("OK ", client.last("newSession"));
  std::string mp3 = readFile(server.dir() / "tone.mp3");
  EXPECT_EQ("OK file stored", client.last("putTrack mp3 " + std::to_string(mp3.size()), mp3));
  EXPECT_EQ("OK ", client.last("closeSession"));
  EXPECT_EQ("OK ", client.last("noop"));
  // The anonymous session's directory is the only one in the spool.
  std::vector<std::string> tracks;
  DIR* spool = opendir((server.dir() / "spool").c_str());
  ASSERT_NE(nullptr, spool);
  while (struct dirent* entry = readdir(spool)) {
    std::string track = server.dir() / (std::string("spool/") + entry->d_name + "/track001.wav");
    if (entry->d_name[0] != '.' && fileExists(track)) tracks.push_back(track);
  }
  closedir(spool);
  ASSERT_EQ(1u, tracks.size());
  std::string track = readFile(tracks[0]);
  EXPECT_EQ(track.size() - 44, le32(track, 40));
  EXPECT_NEAR(kOneSecond, static_cast<long>(track.size()) - 44, kMp3Frame);
  EXPECT_TRUE(waitUntil([&] { return decodersOf(server.process().pid()).empty(); }, kWaitMs));
}

}  // namespace
}  // namespace vel::test
