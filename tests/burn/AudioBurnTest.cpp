// Audio CDs end to end: WAV, Ogg and MP3 uploads decoded by the server
// and written by the emulated writer, with and without disc-at-once. The
// written disc's tracks come out in upload order with the decoded lengths
// (the uploaded WAV's samples exactly).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

// One CD sector of audio.
constexpr long kSector = 2352;

// The samples of a WAV file (after its 44-byte header).
std::string samples(const std::string& wav) { return wav.size() > 44 ? wav.substr(44) : ""; }

// The tones last one, two and three seconds, so tracks written in the wrong order also show as
// wrong lengths. The fixtures are made once and only read by the test.
class AudioBurnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string d = dir_->path() + "/";
    make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", d + "one.wav", "synth", "1", "sine", "440"});
    make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", d + "two.wav", "synth", "2", "sine", "660"});
    make({"oggenc", "-Q", d + "two.wav", "-o", d + "two.ogg"});
    make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", d + "three.wav", "synth", "3", "sine", "880"});
    make({"lame", "--quiet", d + "three.wav", d + "three.mp3"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // ASSERT_EQ needs a function that returns void, and it leaves only this function: after a failed
  // command SetUpTestSuite goes on to the next one.
  static void make(const std::vector<std::string>& words) {
    ProgramResult result = runProgram(words);
    ASSERT_EQ(result.status, 0) << words[0] << ": " << result.output;
  }
  static std::string fixture(const std::string& name) { return readFile(dir_->path() + "/" + name); }

  // Owned by the suite: set in SetUpTestSuite and deleted in TearDownTestSuite, so fixture() may
  // be called only between the two.
  static TempDir* dir_;
};

TempDir* AudioBurnTest::dir_ = nullptr;

TEST_F(AudioBurnTest, TracksInOrderWithTheirLengthsWithAndWithoutDAO) {
  for (bool dao : {false, true}) {
    SCOPED_TRACE(dao ? "DAO" : "TAO");
    // A new server for each mode, so the tool runs, discs and statistics lines counted below come
    // from this pass's burn alone.
    BurnServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    auto client = server.client();
    ASSERT_EQ(client->putTrack("wav", fixture("one.wav")), "OK file stored");
    ASSERT_EQ(client->putTrack("ogg", fixture("two.ogg")), "OK file stored");
    ASSERT_EQ(client->putTrack("mp3", fixture("three.mp3")), "OK file stored");
    ASSERT_EQ(client->last("setCloseCD"), "OK ");
    if (dao) {
      ASSERT_EQ(client->last("setDAO"), "OK ");
    }
    BurnResult result = client->burn();
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
    // The whole list is compared, so a missing, extra or reordered hint fails, and both modes must
    // give the same hints.
    EXPECT_EQ(result.statusHints(), (Lines{"writer reserved", "CD detected", "cdrecord started",
                                           "capacity 719698 719698 *", "fixating", "CD was closed"}))
        << ::testing::PrintToString(result.lines);
    // Runs of the writer without -v are not the write and are left out.
    std::vector<Lines> writes;
    for (const Lines& run : server.toolRuns("cdrecord-dummy")) {
      if (std::find(run.begin(), run.end(), "-v") != run.end()) writes.push_back(run);
    }
    ASSERT_EQ(writes.size(), 1u);
    Lines& words = writes[0];
    auto verbose = std::find(words.begin(), words.end(), "-v");
    // After -v come -pad, with DAO also -dao, and then the track files up to the end. The files
    // thus start 2 words after -v, or 3 with DAO.
    Lines tracks(verbose + (dao ? 3 : 2), words.end());
    EXPECT_EQ(Lines(verbose + 1, verbose + (dao ? 3 : 2)), dao ? (Lines{"-pad", "-dao"}) : (Lines{"-pad"}));
    // Must stop the test on failure, as the loop below indexes three entries.
    ASSERT_EQ(tracks.size(), 3u) << ::testing::PrintToString(words);
    for (int i = 0; i < 3; i++) {
      EXPECT_NE(tracks[i].find("/track00" + std::to_string(i + 1) + ".wav"), std::string::npos) << tracks[i];
    }

    server.emulate({"eject", "0"});
    std::vector<std::string> discs = server.writtenDiscs();
    ASSERT_EQ(discs.size(), 1u);
    std::string one = samples(readFile(discs[0] + "/track01.wav"));
    std::string two = samples(readFile(discs[0] + "/track02.wav"));
    std::string three = samples(readFile(discs[0] + "/track03.wav"));
    EXPECT_FALSE(fileExists(discs[0] + "/track04.wav"));
    // Padded to whole sectors; the decoders may differ by a frame.
    std::string wav = samples(fixture("one.wav"));
    EXPECT_EQ(one.substr(0, wav.size()), wav);
    // One second is 176400 bytes, exactly 75 sectors. Should the written track be shorter than the
    // upload, the unsigned difference wraps to a huge value and fails here too.
    EXPECT_LT(one.size() - wav.size(), static_cast<size_t>(kSector));
    // 8192 bytes are 2048 stereo samples of 4 bytes. With a sector of padding the track may be
    // 10544 bytes off 352800, far less than the 176400 between two fixtures.
    EXPECT_NEAR(static_cast<double>(two.size()), 2 * 176400.0, 8192 + kSector);
    // 4608 bytes are one MP3 frame of 1152 stereo samples, so the track may be 6960 bytes off
    // 529200.
    EXPECT_NEAR(static_cast<double>(three.size()), 3 * 176400.0, 4608 + kSector);
    Lines sessions = server.sessionsLines();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].find(" I OK"), std::string::npos) << sessions[0];
    EXPECT_TRUE(server.noChildLeft()) << ::testing::PrintToString(server.children());
  }
}

}  // namespace
}  // namespace vel::test
