/*
 * Checks what the MP3, Ogg and WAV readers find in a file's headers, and the playing time worked
 * out from it. The inputs are mostly built byte by byte: le writes the numbers, wavHeader,
 * identification and page assemble the headers, and the fixture stores them in a temporary folder
 * made for each test. One test uses files from real encoders instead and is skipped where a tool
 * cannot be run. Several tests read file after file into the same info object, so a value left
 * over from an earlier file would show.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/TempDir.h"
#include "audio/Mp3Info.h"
#include "audio/OggInfo.h"
#include "audio/WavInfo.h"
#include "core/Exception.h"
#include "core/PathOps.h"
#include "support/ErrorOf.h"

namespace vel::test {
namespace {

// The lowest `bytes` bytes of `value`, least significant first: le(44100, 4) gives 44 AC 00 00.
std::string le(unsigned long long value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; i++) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

// A complete 44-byte header for 16-bit samples, with no samples behind it. The RIFF size is data +
// 36, the bytes that follow that field.
std::string wavHeader(int format, int channels, int rate, int byteRate, int align, int data) {
  return "RIFF" + le(data + 36, 4) + "WAVEfmt " + le(16, 4) + le(format, 2) + le(channels, 2) +
         le(rate, 4) + le(byteRate, 4) + le(align, 2) + le(16, 2) + "data" + le(data, 4);
}

std::string identification(int version, int channels, int rate) {
  // The explicit length 7 covers the type byte 1 and "vorbis". The packet ends after the sample
  // rate, 16 bytes in all.
  return std::string("\x01vorbis", 7) + le(version, 4) + static_cast<char>(channels) + le(rate, 4);
}

// The first 14 bytes of an Ogg page: "OggS", version 0, the flags and the granule position. Flag 2
// marks the first page of a stream, flag 4 the last.
std::string page(int headerType, long long granule) {
  return std::string("OggS\0", 5) + static_cast<char>(headerType) + le(granule, 8);
}

class AudioInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
        dir_ = vel::test::makeTempDir("velaudio-");
  }
  void TearDown() override { removeTree(dir_.c_str()); }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Runs a tool of the system; false when it is missing or fails (the
  // caller skips the test: a skip here would end only this helper).
  [[nodiscard]] static bool run(const std::vector<std::string>& words) {
    return ChildProgram::run(words, 60000) == 0;
  }
  std::string dir_;
};

TEST_F(AudioInfoTest, Mp3FrameHeaders) {
  Mp3Info info;
  // FB says version 1, layer 3; 90 says 128 kbit/s at 44100 Hz. The file is 4 + 15996 = 16000
  // bytes, one second at 128000 / 8 bytes per second.
  mp3Info(info, file("a.mp3", std::string("\xFF\xFB\x90\x64", 4) + std::string(15996, 'x')).c_str());
  EXPECT_EQ(1, info.version);
  EXPECT_EQ(3, info.layer);
  EXPECT_EQ(128, info.bitRate);
  EXPECT_EQ(44100, info.sampleRate);
  EXPECT_EQ(2, info.channels);
  EXPECT_EQ(16000, info.bytesPerSecond);
  EXPECT_EQ(0, info.headerOffset);
  EXPECT_EQ(1, mp3Seconds(info));

  const struct {
    // Bit rate index 9 (the 9 of 0x90) means 80 kbit/s in version 2 layer 3, but 128 in version 1,
    // so the table depends on the version. Reserved values still parse, to 0 or -1.
    const char* bytes;
    int version, layer, bitRate, sampleRate, channels;
  } cases[] = {
      {"\xFF\xF3\x90\xC4", 2, 3, 80, 22050, 1},
      {"\xFF\xF3\x94\x44", 2, 3, 80, 24000, 2},
      {"\xFF\xFD\x04\x00", 1, 2, 1, 48000, 2},  // free format counts 1 kbit/s
      {"\xFF\xF9\x0C\x00", 1, 0, 0, -1, 2},     // reserved layer and rate
  };
  for (const auto& c : cases) {
    Mp3Info parsed;
    ASSERT_TRUE(parseMp3Header(parsed, reinterpret_cast<const unsigned char*>(c.bytes)));
    EXPECT_EQ(c.version, parsed.version) << c.bytes;
    EXPECT_EQ(c.layer, parsed.layer);
    EXPECT_EQ(c.bitRate, parsed.bitRate);
    EXPECT_EQ(c.sampleRate, parsed.sampleRate);
    EXPECT_EQ(c.channels, parsed.channels);
  }
}

TEST_F(AudioInfoTest, Mp3SearchSkipsTagsAndFailsWithoutFrame) {
  Mp3Info info;
  std::string tag = "ID3" + std::string(997, '\0');
  // Two near misses precede the frame: 10 after FF lacks the remaining sync bits, and F0 holds the
  // forbidden bit rate index 15. Stopping at them would give offset 1000 or 1002.
  mp3Info(info, file("tag.mp3", tag + std::string("\xFF\x10\xFF\xFB\xF0\xFF\xFB\x90\x64", 9)).c_str());
  // 1000 tag bytes, FF 10 (2), FF FB F0 (3): the frame starts at 1005.
  EXPECT_EQ(1005, info.headerOffset);
  EXPECT_EQ(128, info.bitRate);
  EXPECT_EQ("is not a MP3", errorOf([&] { mp3Info(info, file("z.mp3", std::string(5000, '\0')).c_str()); }));
  EXPECT_EQ("Cannot open " + dir_ + "/none.mp3",
            errorOf([&] { mp3Info(info, (dir_ + "/none.mp3").c_str()); }));
}

TEST_F(AudioInfoTest, EncodedFilesGiveTheirPlayingTime) {
  std::string wav = dir_ + "/tone.wav";
  // GTEST_SKIP returns from the test body, so the checks made before a missing tool still count.
  if (!run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "10", "sine", "440"})) GTEST_SKIP() << "cannot run sox";
  WavInfo wi;
  wavInfo(wi, wav.c_str());
  EXPECT_TRUE(isCDFormat(wi));
  EXPECT_EQ(10, wavSeconds(wi));

  if (!run({"lame", "--quiet", "-b", "128", wav, dir_ + "/tone.mp3"})) GTEST_SKIP() << "cannot run lame";
  Mp3Info mi;
  mp3Info(mi, (dir_ + "/tone.mp3").c_str());
  EXPECT_EQ(128, mi.bitRate);
  EXPECT_EQ(44100, mi.sampleRate);
  // The encoder adds padding and the time is in whole seconds, hence the allowance of one.
  EXPECT_NEAR(10, mp3Seconds(mi), 1);

  if (!run({"oggenc", "-Q", "-o", dir_ + "/tone.ogg", wav})) GTEST_SKIP() << "cannot run oggenc";
  OggInfo oi;
  oggInfo(oi, (dir_ + "/tone.ogg").c_str());
  EXPECT_EQ(0, oi.vorbisVersion);
  EXPECT_EQ(2, oi.channels);
  EXPECT_EQ(44100, oi.sampleRate);
  // The granule position counts samples per channel: 10 s * 44100 = 441000.
  EXPECT_EQ(441000, oi.granulePosition);
  EXPECT_EQ(10, oggSeconds(oi));
}

TEST_F(AudioInfoTest, OggPagesAndErrors) {
  OggInfo info;
  // Short file: the search goes on after the header; the unflagged last
  // page does not count.
  std::string shortFile = page(2, 0) + identification(0, 2, 44100) + page(4, 88200) + page(0, 99999);
  oggInfo(info, file("short.ogg", shortFile).c_str());
  // Both pages would give 2 seconds (88200 and 99999 samples at 44100 Hz), so the position itself
  // shows which page was used.
  EXPECT_EQ(88200, info.granulePosition);
  EXPECT_EQ(2, oggSeconds(info));
  // Long file: only the last 16384 bytes are searched, so a flagged page
  // that starts 16384 bytes before the end counts and one a byte earlier
  // does not.
  const struct {
    int fromEnd;
    long long granule;
  } tails[] = {{16384, 800}, {16385, 0}};
  for (const auto& t : tails) {
    // The page takes 14 bytes, so fromEnd - 14 bytes of filler put its start exactly fromEnd bytes
    // before the end.
    std::string longFile = identification(0, 1, 8000) + std::string(20000, 'x') + page(4, 800) +
                           std::string(t.fromEnd - 14, 'y');
    oggInfo(info, file("long.ogg", longFile).c_str());
    EXPECT_EQ(1, info.channels);
    // The second round expects 0 although the first left 800 in `info`: the position is set anew
    // for each file.
    EXPECT_EQ(t.granule, info.granulePosition) << t.fromEnd << " bytes before the end";
  }

  const struct {
    // In turn: no packet at all, a packet of type 2, an unsupported version, and a file that ends
    // after two of the version's four bytes.
    std::string content, error;
  } errors[] = {
      {"no header here", "no Vorbis identification header"},
      {std::string("\x02vorbis", 7) + le(0, 4), "no Vorbis identification header"},
      {identification(1, 2, 44100), "unknown vorbis_version 1"},
      {std::string("\x01vorbis\x00\x00", 9), "Unexpected end of input stream"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.error, errorOf([&] { oggInfo(info, file("bad.ogg", e.content).c_str()); }));
  }
}

TEST_F(AudioInfoTest, WavHeaders) {
  WavInfo info;
  // The 10 seconds come from the header, 1764000 / 176400, as the file holds no samples.
  wavInfo(info, file("cd.wav", wavHeader(1, 2, 44100, 176400, 4, 1764000)).c_str());
  EXPECT_EQ(10, wavSeconds(info));
  EXPECT_TRUE(isCDFormat(info));
  wavInfo(info, file("half.wav", wavHeader(1, 2, 22050, 88200, 4, 0)).c_str());
  EXPECT_FALSE(isCDFormat(info));
  // A byte rate of 0 has to give 0 seconds rather than a division by zero.
  wavInfo(info, file("zero.wav", wavHeader(1, 2, 44100, 0, 4, 100)).c_str());
  EXPECT_EQ(0, wavSeconds(info));

  const struct {
    // A format code other than 1, a header one byte short of 44, and a wrong first tag.
    std::string content, error;
  } errors[] = {
      {wavHeader(3, 2, 44100, 352800, 8, 0), "has an invalid format"},
      {wavHeader(1, 2, 44100, 176400, 4, 0).substr(0, 43), "is not a WAV"},
      {"RIFX" + wavHeader(1, 2, 44100, 176400, 4, 0).substr(4), "is not a WAV"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.error, errorOf([&] { wavInfo(info, file("bad.wav", e.content).c_str()); }));
  }
  // The error for a file that cannot be opened names the path, unlike the errors about content.
  EXPECT_EQ("Cannot open " + dir_ + "/none.wav",
            errorOf([&] { wavInfo(info, (dir_ + "/none.wav").c_str()); }));
}

}  // namespace
}  // namespace vel::test
