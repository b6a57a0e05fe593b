// The audio converters against the real decoders (sox, mpg123, ogg123)
// with fixtures made here by sox, lame and oggenc: the decoded size and
// the header, chunked uploads, decoders that stop early, client streams
// that end early, formats that need converting (also Ogg Vorbis at other
// rates and channel counts), decoders that write a lot of messages, and
// that no decoder outlives its converter.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProgram.h"
#include "support/TempDir.h"
#include "audio/AudioToWAV.h"
#include "core/Process.h"
#include "config/Config.h"
#include "core/Exception.h"

namespace vel {
namespace {

constexpr long kOneSecond = 176400;
// One MPEG-1 layer 3 frame of CD audio: 1152 samples of 4 bytes.
constexpr long kMp3Frame = 1152 * 4;
// The longest Vorbis block: 2048 samples of 4 bytes.
constexpr long kVorbisBlock = 2048 * 4;
const char kNextCommand[] = "putTrack continue 0\n";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

uint32_t le32(const std::string& data, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const std::string& data, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int16_t sampleAt(const std::string& track, size_t index) {
  return static_cast<int16_t>(le16(track, AudioToWAV::kHeaderSize + index * 2));
}

bool processGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Sign changes of one channel (0 left, 1 right) of a CD track: twice the
// frequency of a tone per second of audio as the track plays.
int zeroCrossings(const std::string& track, int channel) {
  size_t frames = (track.size() - AudioToWAV::kHeaderSize) / 4;
  int crossings = 0;
  int sign = 0;
  for (size_t i = 0; i < frames; i++) {
    int16_t sample = sampleAt(track, 2 * i + channel);
    int now = sample < 0 ? -1 : sample > 0 ? 1 : 0;
    if (now == 0) continue;
    if (sign != 0 && now != sign) crossings++;
    sign = now;
  }
  return crossings;
}

// Runs a program that makes a fixture (its output into `outPath` when
// given); fails the test when it fails.
void make(const std::vector<std::string>& words, const std::string& outPath = "") {
  test::ChildProgram::Output output;
  output.outPath = outPath;
  ASSERT_EQ(0, test::ChildProgram::run(words, 60000, output)) << words[0];
}

class AudioToWAVTest : public ::testing::Test {
 protected:
  // Fixtures made once: one second of a 440 Hz tone as CD WAV, MP3 and Ogg;
  // one second at 22050 Hz mono as 8-bit WAV and as MP3; a file of noise.
  static void SetUpTestSuite() {
    std::string pattern = vel::test::makeTempDir("vel-audio-");
    ASSERT_FALSE(pattern.empty());
    dir_ = pattern;
    make({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", path("tone.wav"), "synth", "1", "sine", "440"});
    make({"lame", "--quiet", path("tone.wav"), path("tone.mp3")});
    make({"oggenc", "-Q", path("tone.wav"), "-o", path("tone.ogg")});
    make({"sox", "-n", "-r", "22050", "-b", "8", "-c", "1", path("low8.wav"), "synth", "1", "sine", "440"});
    make({"sox", "-n", "-r", "22050", "-b", "16", "-c", "1", path("mono22.wav"), "synth", "1", "sine", "440", "vol", "0.5"});
    make({"lame", "--quiet", path("mono22.wav"), path("mono22.mp3")});
    // mpg123 reads up to about 64 KB of junk looking for a frame; what it
    // takes in whole ends as an empty track, more makes it give up.
    make({"head", "-c", "20000", "/dev/urandom"}, path("junk.bin"));
    make({"head", "-c", "200000", "/dev/urandom"}, path("noise.bin"));
    // Ogg Vorbis that ogg123 would hand out at its own rate: one second at
    // 48 kHz mono and at 22050 Hz stereo.
    make({"sox", "-n", "-r", "48000", "-b", "16", "-c", "1", path("mono48.wav"), "synth", "1", "sine", "440", "vol", "0.5"});
    make({"oggenc", "-Q", path("mono48.wav"), "-o", path("mono48.ogg")});
    make({"sox", "-n", "-r", "22050", "-b", "16", "-c", "2", path("stereo22.wav"), "synth", "1", "sine", "440", "vol", "0.5"});
    make({"oggenc", "-Q", path("stereo22.wav"), "-o", path("stereo22.ogg")});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(test::removeFolder(dir_), "");
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }

  void SetUp() override { signal(SIGPIPE, SIG_DFL); }

  // The client's stream: the track bytes followed by the next command
  // line, from a file.
  static FILE* clientStream(const std::string& data) {
    FILE* stream = tmpfile();
    fwrite(data.data(), 1, data.size(), stream);
    fwrite(kNextCommand, 1, strlen(kNextCommand), stream);
    rewind(stream);
    return stream;
  }

  static std::string nextLine(FILE* stream) {
    char line[256] = "";
    if (fgets(line, sizeof line, stream) == nullptr) return "<end>";
    return line;
  }

  // Appends every block getData returns to `track` until it returns 0.
  static void appendBlocks(AudioToWAV& converter, FILE* track) {
    const char* block;
    int n;
    while ((n = converter.getData(&block)) > 0) {
      ASSERT_LE(n, AudioToWAV::kBufferSize);
      ASSERT_EQ(static_cast<size_t>(n), fwrite(block, 1, n, track));
    }
  }

  // What the session does with one track: each chunk handed over and its
  // blocks appended, then the end of input, the drain and the header.
  // Returns the track file's contents; the stream is left after the data.
  static std::string convert(AudioToWAV& converter, FILE* input, const std::vector<long>& chunks,
                             const std::string& trackPath) {
    FILE* track = fopen(trackPath.c_str(), "w+");
    converter.setInput(input);
    for (long chunk : chunks) {
      converter.addInput(static_cast<int>(chunk));
      appendBlocks(converter, track);
    }
    finishTrack(converter, track);
    return readAll(trackPath);
  }

  // The end of a track: the end of input, the last blocks appended, the
  // header written; `track` is closed.
  static void finishTrack(AudioToWAV& converter, FILE* track) {
    converter.endOfInput();
    appendBlocks(converter, track);
    fflush(track);
    converter.writeHeader(fileno(track));
    fclose(track);
  }

  // Converts the file `source` as a track of `type` in `chunks`; returns
  // the track, and the decoder program that ran in *program when given.
  static std::string convertFile(const char* type, const std::string& source,
                                 const std::vector<long>& chunks, const std::string& trackName,
                                 std::string* program = nullptr) {
    std::unique_ptr<AudioToWAV> converter(AudioToWAV::create(type));
    FILE* input = fopen(source.c_str(), "rb");
    std::string track;
    try {
      track = convert(*converter, input, chunks, path(trackName));
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      ADD_FAILURE() << type << " " << source << ": " << error->getMessage().c_str();
    }
    fclose(input);
    if (converter->getConverter() == nullptr) {
      ADD_FAILURE() << type << " " << source << ": no decoder started";
      return track;
    }
    if (program != nullptr) *program = converter->getConverter()->program();
    pid_t pid = converter->getConverter()->pid();
    converter.reset();
    EXPECT_TRUE(processGone(pid)) << type;
    return track;
  }

  static long fileSize(const std::string& file) {
    struct stat status;
    return stat(file.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
  }

  static void expectCDHeader(const std::string& track, const std::string& what) {
    ASSERT_GE(track.size(), 44u) << what;
    uint32_t data = le32(track, 40);
    EXPECT_EQ("RIFF", track.substr(0, 4)) << what;
    EXPECT_EQ(data + 36, le32(track, 4)) << what;
    EXPECT_EQ("WAVEfmt ", track.substr(8, 8)) << what;
    EXPECT_EQ(16u, le32(track, 16)) << what;
    EXPECT_EQ(1, le16(track, 20)) << what;
    EXPECT_EQ(2, le16(track, 22)) << what;
    EXPECT_EQ(44100u, le32(track, 24)) << what;
    EXPECT_EQ(176400u, le32(track, 28)) << what;
    EXPECT_EQ(4, le16(track, 32)) << what;
    EXPECT_EQ(16, le16(track, 34)) << what;
    EXPECT_EQ("data", track.substr(36, 4)) << what;
    EXPECT_EQ(track.size() - 44, data) << what;
  }

  static std::string dir_;
};

std::string AudioToWAVTest::dir_;

TEST_F(AudioToWAVTest, OneSecondOfEachFormatGivesOneSecondOfCDAudio) {
  // Measured with the Debian decoders: all three give exactly 176400
  // bytes (mpg123 drops the encoder's padding using lame's gapless tag);
  // the allowance is one frame of the lossy format.
  struct Case {
    const char* type;
    const char* file;
    long allowance;
  } cases[] = {{"wav", "tone.wav", 0}, {"ogg", "tone.ogg", kVorbisBlock}, {"mp3", "tone.mp3", kMp3Frame}};
  for (const Case& c : cases) {
    std::string source = path(c.file);
    std::string track = convertFile(c.type, source, {fileSize(source)}, std::string(c.type) + ".out");
    expectCDHeader(track, c.type);
    EXPECT_NEAR(kOneSecond, static_cast<long>(track.size()) - 44, c.allowance) << c.type;
  }
  // sox hands the samples of a CD-format WAV through unchanged.
  std::string original = readAll(path("tone.wav"));
  std::string track = readAll(path("wav.out"));
  EXPECT_EQ(original.substr(44), track.substr(44));
}

TEST_F(AudioToWAVTest, ChunkedUploadGivesTheSameTrackAsOneChunk) {
  // The Ogg decoder is chosen from the first bytes of the track, which
  // here arrive one byte first, then more in the next chunk.
  struct Case {
    const char* type;
    const char* file;
  } cases[] = {{"wav", "tone.wav"}, {"mp3", "tone.mp3"}, {"ogg", "tone.ogg"}, {"ogg", "mono48.ogg"}};
  for (const Case& c : cases) {
    const char* type = c.type;
    std::string source = path(c.file);
    long size = fileSize(source);
    std::string whole = convertFile(type, source, {size}, "whole.out");
    // Chunks around the buffer size, a single byte, an empty chunk, then
    // the rest.
    std::vector<long> chunks;
    long left = size;
    for (long c : {1L, 4095L, 4096L, 0L, 4097L, 44L, 1000L}) {
      chunks.push_back(std::min(c, left));
      left -= chunks.back();
    }
    chunks.push_back(left);
    std::string chunked = convertFile(type, source, chunks, "chunked.out");
    EXPECT_EQ(whole.size(), chunked.size()) << c.file;
    EXPECT_TRUE(whole == chunked) << c.file;
    expectCDHeader(chunked, c.file);
  }
}

TEST_F(AudioToWAVTest, StreamStaysInStepAfterEachChunk) {
  // Two chunks with command lines between them, as a client sends them.
  std::string data = readAll(path("tone.mp3"));
  size_t half = data.size() / 2;
  std::string stream = data.substr(0, half) + "putTrack continue " + std::to_string(data.size() - half) +
                       "\n" + data.substr(half);
  FILE* input = clientStream(stream);
  std::unique_ptr<AudioToWAV> converter(AudioToWAV::create("mp3"));
  FILE* track = fopen(path("step.out").c_str(), "w+");
  converter->setInput(input);
  converter->addInput(static_cast<int>(half));
  appendBlocks(*converter, track);
  EXPECT_EQ("putTrack continue " + std::to_string(data.size() - half) + "\n", nextLine(input));
  converter->addInput(static_cast<int>(data.size() - half));
  appendBlocks(*converter, track);
  EXPECT_EQ(kNextCommand, nextLine(input));
  finishTrack(*converter, track);
  fclose(input);
  expectCDHeader(readAll(path("step.out")), "mp3");
}

TEST_F(AudioToWAVTest, DecoderThatStopsWhileInputRemainsEndsTheChunk) {
  // More input than the pipe to the decoder can hold, so the decoder's end
  // is certain to come while input remains.
  std::string data = readAll(path("noise.bin"));
  struct Case {
    const char* what;
    const char* program;
    int result;
  } cases[] = {{"cannot be executed", "/nonexistent/decoder", 128},
               {"exits at once", "true", 0},
               {"gives up on junk", nullptr, 1}};
  for (const Case& c : cases) {
    FILE* input = clientStream(data);
    std::unique_ptr<AudioToWAV> converter;
    if (c.program != nullptr) {
      converter = std::make_unique<MP3ToWAV>(input);
      auto* process = new Process(c.program);
      process->start(nullptr, true);
      converter->setConverter(process);
    } else {
      converter.reset(AudioToWAV::create("mp3"));
      converter->setInput(input);
    }
    pid_t pid = converter->getConverter()->pid();
    converter->addInput(static_cast<int>(data.size()));
    const char* block;
    std::unique_ptr<Exception> error;
    try {
      while (converter->getData(&block) > 0) {
      }
    } catch (Exception* e) {
      error.reset(e);
    }
    ASSERT_NE(nullptr, error) << c.what;
    EXPECT_STREQ("unexpected end of converter", error->getMessage().c_str()) << c.what;
    EXPECT_EQ(kNextCommand, nextLine(input)) << c.what;
    EXPECT_EQ(c.result, converter->getConverterResult()) << c.what;
    // The session then drains: nothing more comes and nothing throws; a
    // further chunk is dropped with the same error, in step.
    EXPECT_LE(converter->getData(&block), AudioToWAV::kHeaderSize) << c.what;
    EXPECT_EQ(0, converter->getData(&block)) << c.what;
    converter->endOfInput();
    EXPECT_EQ(0, converter->getData(&block)) << c.what;
    converter.reset();
    EXPECT_TRUE(processGone(pid)) << c.what;
    fclose(input);
  }
}

TEST_F(AudioToWAVTest, CorruptMp3GivesAnEmptyTrack) {
  // mpg123 reads junk to its end, writes nothing and exits 0: the track is
  // well formed but holds no audio.
  std::string source = path("junk.bin");
  std::string track = convertFile("mp3", source, {fileSize(source)}, "junk.out");
  ASSERT_EQ(44u, track.size());
  EXPECT_EQ(36u, le32(track, 4));
  EXPECT_EQ(0u, le32(track, 40));
}

TEST_F(AudioToWAVTest, ClientStreamEndingEarlyIsReportedAndTheTrackStillCloses) {
  std::string data = readAll(path("tone.wav"));
  FILE* input = tmpfile();
  fwrite(data.data(), 1, data.size() / 2, input);
  rewind(input);
  std::unique_ptr<AudioToWAV> converter(AudioToWAV::create("wav"));
  pid_t pid = converter->getConverter()->pid();
  converter->setInput(input);
  converter->addInput(static_cast<int>(data.size()));
  FILE* track = fopen(path("short.out").c_str(), "w+");
  std::unique_ptr<Exception> error;
  try {
    appendBlocks(*converter, track);
  } catch (Exception* e) {
    error.reset(e);
  }
  ASSERT_NE(nullptr, error);
  EXPECT_STREQ("unexpected end of inStream", error->getMessage().c_str());
  // What arrived is still decoded when the track is closed.
  finishTrack(*converter, track);
  fclose(input);
  std::string written = readAll(path("short.out"));
  expectCDHeader(written, "half");
  EXPECT_NEAR(static_cast<long>(data.size() / 2 - 44), static_cast<long>(written.size() - 44), 4);
  converter.reset();
  EXPECT_TRUE(processGone(pid));
}

TEST_F(AudioToWAVTest, DestroyingMidTrackEndsTheDecoder) {
  // A client that disconnects mid-track: the converter is destroyed with
  // the decoder still waiting for input.
  for (const char* type : {"wav", "mp3", "ogg"}) {
    std::string source = path(std::string("tone.") + type);
    FILE* input = fopen(source.c_str(), "rb");
    std::unique_ptr<AudioToWAV> converter(AudioToWAV::create(type));
    converter->setInput(input);
    converter->addInput(static_cast<int>(fileSize(source) / 2));
    const char* block;
    while (converter->getData(&block) > 0) {
    }
    ASSERT_NE(nullptr, converter->getConverter()) << type;
    pid_t pid = converter->getConverter()->pid();
    EXPECT_EQ(0, kill(pid, 0)) << type << ": the decoder should still be running";
    converter.reset();
    EXPECT_TRUE(processGone(pid)) << type;
    fclose(input);
  }
}

TEST_F(AudioToWAVTest, OtherFormatsAreBroughtToCDAudio) {
  // An 8-bit 22050 Hz mono WAV through sox, a 22050 Hz mono MP3 through
  // mpg123: both come out as signed 16-bit stereo at 44100 Hz.
  std::string wav = convertFile("wav", path("low8.wav"), {fileSize(path("low8.wav"))}, "low8.out");
  expectCDHeader(wav, "8-bit wav");
  EXPECT_EQ(kOneSecond + 44, static_cast<long>(wav.size()));
  std::string mp3 = convertFile("mp3", path("mono22.mp3"), {fileSize(path("mono22.mp3"))}, "mono22.out");
  expectCDHeader(mp3, "mono mp3");
  // No gapless trimming for this MPEG-2 stream: lame's delay and padding
  // stay, at most three 576-sample frames, 1152 samples each at 44100 Hz.
  EXPECT_NEAR(kOneSecond, static_cast<long>(mp3.size()) - 44, 3 * kMp3Frame);
  for (const std::string* track : {&wav, &mp3}) {
    size_t frames = (track->size() - 44) / 4;
    double sum = 0;
    double peak = 0;
    for (size_t i = 0; i < frames; i++) {
      int16_t left = sampleAt(*track, 2 * i);
      int16_t right = sampleAt(*track, 2 * i + 1);
      // sox dithers each channel on its own: they may differ by a step.
      ASSERT_LE(std::abs(left - right), 2) << "frame " << i;
      sum += left;
      peak = std::max(peak, std::fabs(static_cast<double>(left)));
    }
    // A sine around zero: unsigned samples would sit around -32768.
    EXPECT_LT(std::fabs(sum / frames), 500.0);
    EXPECT_GT(peak, 8000.0);
  }
}

TEST_F(AudioToWAVTest, CreateChoosesTheDecoderByType) {
  // mpg123 and sox start with the converter; the Ogg decoder once the
  // start of the track is held: ogg123 for CD-format Vorbis and for what
  // cannot be read as Vorbis (junk, a track shorter than the Vorbis
  // header), sox to convert other rates and channel counts.
  const std::vector<std::string> soxCD = {"-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"};
  auto soxFrom = [&](std::vector<std::string> input) {
    input.insert(input.end(), soxCD.begin(), soxCD.end());
    return input;
  };
  const std::vector<std::string> ogg123 = {"-d", "raw", "-f", "-", "-q", "-"};
  struct Case {
    const char* type;
    const char* file;  // the start of the track, null for none
    long length;
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"MP3", nullptr, 0, "mpg123", {"-q", "-r", "44100", "-s", "--stereo", "-"}},
      {"Wav", nullptr, 0, "sox", soxFrom({"-t", ".wav", "-", "-t", ".raw"})},
      {"ogg", "tone.ogg", 4096, "ogg123", ogg123},
      {"OGG", "mono48.ogg", 4096, "sox", soxFrom({"-R", "-t", "ogg", "-", "-t", "raw"})},
      {"ogg", "stereo22.ogg", 4096, "sox", soxFrom({"-R", "-t", "ogg", "-", "-t", "raw"})},
      {"ogg", "junk.bin", 4096, "ogg123", ogg123},
      {"ogg", "mono48.ogg", 40, "ogg123", ogg123},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.type) + " " + (c.file != nullptr ? c.file : "");
    std::unique_ptr<AudioToWAV> converter(AudioToWAV::create(c.type));
    FILE* input = nullptr;
    if (c.file != nullptr) {
      EXPECT_EQ(nullptr, converter->getConverter()) << what;
      input = fopen(path(c.file).c_str(), "rb");
      converter->setInput(input);
      converter->addInput(static_cast<int>(c.length));
      converter->endOfInput();
      try {
        const char* block;
        while (converter->getData(&block) > 0) {
        }
      } catch (Exception* e) {
        delete e;  // a decoder that rejects the start of a file
      }
    }
    const Process* process = converter->getConverter();
    ASSERT_NE(nullptr, process) << what;
    EXPECT_STREQ(c.program, process->program()) << what;
    ASSERT_EQ(static_cast<int>(c.arguments.size()) + 1, process->argCount()) << what;
    for (size_t i = 0; i < c.arguments.size(); i++) {
      EXPECT_EQ(c.arguments[i], process->arg(static_cast<int>(i) + 1)) << what << " " << i;
    }
    converter.reset();
    if (input != nullptr) fclose(input);
  }
  EXPECT_NE(nullptr, dynamic_cast<MP3ToWAV*>(std::unique_ptr<AudioToWAV>(AudioToWAV::create("mp3")).get()));
  EXPECT_NE(nullptr, dynamic_cast<OggToWAV*>(std::unique_ptr<AudioToWAV>(AudioToWAV::create("OGG")).get()));
  EXPECT_NE(nullptr, dynamic_cast<WAVToWAV*>(std::unique_ptr<AudioToWAV>(AudioToWAV::create("wav")).get()));
  try {
    delete AudioToWAV::create("flac");
    FAIL() << "flac accepted";
  } catch (Exception* e) {
    std::unique_ptr<Exception> error(e);
    EXPECT_STREQ("unknown audio track type flac", error->getMessage().c_str());
  }
}

TEST_F(AudioToWAVTest, OggAtAnyRateAndChannelCountBecomesCDAudio) {
  // ogg123 alone gave 96000 bytes for the 48 kHz mono second, 88200 for
  // the 22050 Hz stereo one: tracks that would play at the wrong speed.
  struct Case {
    const char* file;
    const char* program;
  } cases[] = {{"tone.ogg", "ogg123"}, {"mono48.ogg", "sox"}, {"stereo22.ogg", "sox"}};
  for (const Case& c : cases) {
    std::string program;
    std::string source = path(c.file);
    std::string track = convertFile("ogg", source, {fileSize(source)}, "rate.out", &program);
    expectCDHeader(track, c.file);
    EXPECT_NEAR(kOneSecond, static_cast<long>(track.size()) - 44, kVorbisBlock) << c.file;
    EXPECT_EQ(c.program, program) << c.file;
    // A 440 Hz tone: 880 sign changes in the second, on each channel.
    EXPECT_NEAR(880, zeroCrossings(track, 0), 10) << c.file;
    EXPECT_NEAR(880, zeroCrossings(track, 1), 10) << c.file;
  }
}

TEST_F(AudioToWAVTest, DecoderMessagesDoNotStallTheTrack) {
  // Decoders that complain a lot, as mpg123 does with a line per damaged
  // frame: far more than a pipe holds before any sample, and without end
  // all through the track. Both then decode the real MP3.
  struct Case {
    const char* what;
    const char* messages;
  } cases[] = {
      {"before any output",
       "yes 'Note: Illegal Audio-MPEG-Header 0x00000000 at offset 4242.' | head -c 250000 >&2"},
      {"all through the track", "yes 'Warning: damaged frame' >&2 </dev/null &"},
  };
  std::string source = path("tone.mp3");
  std::string expected = convertFile("mp3", source, {fileSize(source)}, "quiet.out");
  std::string saved = config.getActiveValue("mpg123Path").c_str();
  for (const Case& c : cases) {
    std::string script = path("chatty-mpg123");
    std::ofstream(script) << "#!/bin/sh\n" << c.messages << "\nexec mpg123 \"$@\"\n";
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    config.setActiveValue("mpg123Path", script.c_str());
    std::unique_ptr<AudioToWAV> converter(AudioToWAV::create("mp3"));
    config.setActiveValue("mpg123Path", saved.c_str());
    pid_t pid = converter->getConverter()->pid();
    FILE* input = fopen(source.c_str(), "rb");
    auto conversion = std::async(std::launch::async, [&] {
      try {
        return convert(*converter, input, {fileSize(source)}, path("chatty.out"));
      } catch (Exception* e) {
        std::unique_ptr<Exception> error(e);
        return std::string("error: ") + error->getMessage().c_str();
      }
    });
    if (conversion.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the converter stalled";
      kill(-pid, SIGKILL);  // ends the stalled loop
    }
    std::string track = conversion.get();
    fclose(input);
    EXPECT_EQ(expected.size(), track.size()) << c.what;
    EXPECT_TRUE(expected == track) << c.what;
    converter.reset();
    EXPECT_TRUE(processGone(pid)) << c.what;
  }
}

TEST_F(AudioToWAVTest, SlowClientThroughAPipe) {
  // The client's bytes arrive in small pieces through a pipe, slower than
  // the decoder takes them; the result equals the file read at once.
  std::string data = readAll(path("tone.ogg"));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::thread client([&] {
    for (size_t at = 0; at < data.size(); at += 700) {
      size_t n = std::min<size_t>(700, data.size() - at);
      if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
      usleep(200);
    }
    close(fds[1]);
  });
  FILE* input = fdopen(fds[0], "rb");
  std::unique_ptr<AudioToWAV> converter(AudioToWAV::create("ogg"));
  std::string piped = convert(*converter, input, {static_cast<long>(data.size())}, path("piped.out"));
  client.join();
  fclose(input);
  std::string direct = convertFile("ogg", path("tone.ogg"), {fileSize(path("tone.ogg"))}, "direct.out");
  EXPECT_TRUE(piped == direct);
}

}  // namespace
}  // namespace vel
