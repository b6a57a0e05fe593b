// DVD-R, DVD-RW, BD-R and BD-RE end to end on the emulated growisofs and
// dvd+rw-format in an emulated BD writer: a first session and a verify, a
// second session appended with "-M" and closed with "-dvd-compat" where
// the medium is write-once, blanking or formatting where it is
// rewritable, a medium too small and a write fault; discs read back with
// isoinfo and xorriso. A DVD writer refuses the BD media by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

bool hasLine(const BurnResult& result, const std::string& part) {
  return std::any_of(result.lines.begin(), result.lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

bool hasWord(const Lines& run, const std::string& word) { return std::find(run.begin(), run.end(), word) != run.end(); }

// The files xorriso lists on a disc image (its own ISO 9660 reader),
// reading the session that starts at block `session` as it does on a
// drive whose table of contents names it. (At block 16, where growisofs
// and the emulator's image also put the newest descriptors, libisofs
// refuses the Rock Ridge continuation areas that genisoimage writes into
// a further session.)
std::vector<std::string> xorrisoFiles(const std::string& image, long long session) {
  ProgramResult listed = runProgram(
      {"xorriso", "-load", "sbsector", std::to_string(session), "-indev", image, "-find", "/", "-type", "f"}, {},
      60000, false);
  std::vector<std::string> files;
  for (const std::string& line : splitLines(listed.output)) {
    if (line.size() > 2 && line.front() == '\'' && line.back() == '\'') files.push_back(line.substr(1, line.size() - 2));
  }
  std::sort(files.begin(), files.end());
  return files;
}

class MediaBurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emulate({"writes", "0", "bd"});
    ASSERT_TRUE(server_.start()) << server_.log();
  }

  BurnResult burnTree(const Tree& tree, const std::string& medium, const std::vector<std::string>& options,
                      const std::string& arguments = "") {
    auto client = server_.client();
    EXPECT_EQ(client->upload(tree), "");
    EXPECT_EQ(client->last("setMedium " + medium), "OK ");
    EXPECT_EQ(client->last("setRockRidge"), "OK ");
    for (const std::string& option : options) EXPECT_EQ(client->last(option), "OK ") << option;
    return client->burn(arguments);
  }

  BurnResult blank(const std::string& medium, const std::string& mode) {
    auto client = server_.client();
    EXPECT_EQ(client->last("setMedium " + medium), "OK ");
    return client->run("blank " + mode);
  }

  std::string shown() { return server_.emulator({"show", "0"}).output; }

  // The first block of the newest session on the medium in drive 0.
  long long lastSessionStart() {
    long long start = -1;
    for (const std::string& line : splitLines(shown())) {
      size_t at = line.find(", start ");
      if (at != std::string::npos) start = std::stoll(line.substr(at + 8));
    }
    return start;
  }

  BurnServer server_{"", false};
};

TEST_F(MediaBurnTest, WriteAppendCloseAndBlankEachMedium) {
  struct Case {
    const char* type;
    const char* word;
    const char* capacity;     // the capacity hint of a first write
    const char* preformat;    // growisofs's line on the first write, or ""
    bool writeOnce;           // closed by -dvd-compat, no blanking
    const char* blankMode;    // the blank command's mode (rewritable media)
    const char* blankTool;    // the program that blanks it
  } cases[] = {
      {"dvd-r", "DVD-R", "capacity 4590208 4590208 *", "", true, nullptr, nullptr},
      {"dvd-rw", "DVD-RW", "capacity 4590208 4590208 *", "", true, "fast", "dvd+rw-format-dummy"},
      {"bd-r", "BD-R", "capacity 24438784 24438784 *", "pre-formatting blank BD-R for 24.8GB", true, nullptr,
       nullptr},
      {"bd-re", "BD-RE", "capacity 24438784 24438784 *", "pre-formatting blank BD-RE for 24.8GB", false, "all",
       "growisofs-dummy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    server_.emulate({"insert", "0", c.type});
    Tree first = {{"first/one.txt", "session one\n"}, {"big.bin", std::string(2 << 20, 'f')}};
    BurnResult result = burnTree(first, c.word, {"setVerify"}, "multi");
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    EXPECT_EQ(result.statusHints().back(), "verifying") << ::testing::PrintToString(result.lines);
    EXPECT_TRUE(hasLine(result, "Verify finished: 0 errors")) << ::testing::PrintToString(result.lines);
    EXPECT_TRUE(std::count(result.hints.begin(), result.hints.end(), "growisofs started") >= 1);
    EXPECT_EQ(result.hintsStartingWith("capacity ").size() >= 1, true);
    EXPECT_EQ(result.statusHints()[result.statusHints().size() - 2], c.capacity)
        << ::testing::PrintToString(result.lines);
    if (*c.preformat != '\0') {
      EXPECT_TRUE(hasLine(result, c.preformat)) << ::testing::PrintToString(result.lines);
    }
    EXPECT_FALSE(hasWord(server_.toolRuns("growisofs-dummy").back(), "-dvd-compat"));

    // The second session: appended, and closed where the medium allows.
    server_.emulate({"close", "0"});
    Tree second = {{"second/two.txt", "session two\n"}};
    result = burnTree(second, c.word, {"setCloseCD"});
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    Lines run = server_.toolRuns("growisofs-dummy").back();
    ASSERT_GE(run.size(), 2u);
    EXPECT_EQ(run[0], "-M") << ::testing::PrintToString(run);
    EXPECT_EQ(hasWord(run, "-dvd-compat"), c.writeOnce) << ::testing::PrintToString(run);
    std::string image = server_.mediumImage(0);
    ASSERT_NE(image, "");
    IsoReader::expectTree(image, first);
    IsoReader::expectTree(image, second);
    EXPECT_EQ(xorrisoFiles(image, lastSessionStart()),
              (std::vector<std::string>{"/big.bin", "/first/one.txt", "/second/two.txt"}))
        << shown();

    if (c.writeOnce) {
      EXPECT_NE(shown().find("closed"), std::string::npos) << shown();
      server_.emulate({"close", "0"});
      result = burnTree({{"third.txt", "3"}}, c.word, {});
      EXPECT_EQ(result.reply, "ERR growisofs failed: /dev/scd0: media is not appendable")
          << ::testing::PrintToString(result.lines);
      EXPECT_TRUE(hasLine(result, "media is not appendable")) << ::testing::PrintToString(result.lines);
    }
    if (c.blankMode != nullptr) {
      server_.emulate({"close", "0"});
      result = blank(c.word, c.blankMode);
      ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
      EXPECT_FALSE(server_.toolRuns(c.blankTool).empty());
      EXPECT_NE(shown().find(", blank,"), std::string::npos) << shown();
    }
    server_.emulate({"eject", "0"});
  }
  server_.expectWriterFreeAndNoChild();
}

// A DVD-RW formatted for restricted overwrite takes sessions like a
// DVD+RW (no -dvd-compat closes it); "blank fast" takes it back to
// sequential mode with dvd+rw-format -blank, "all" with -blank=full.
TEST_F(MediaBurnTest, DVDRWRestrictedOverwriteAndBackToSequential) {
  server_.emulate({"insert", "0", "dvd-rw"});
  Tree first = {{"a.txt", "first\n"}};
  BurnResult result = burnTree(first, "DVD-RW", {"setFormat"});
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  EXPECT_TRUE(hasLine(result, "DVD-RW media in Sequential mode detected")) << ::testing::PrintToString(result.lines);
  EXPECT_NE(shown().find("restricted overwrite"), std::string::npos) << shown();
  server_.emulate({"close", "0"});
  Tree second = {{"b.txt", "second\n"}};
  result = burnTree(second, "DVD-RW", {});
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  EXPECT_EQ(server_.toolRuns("growisofs-dummy").back()[0], "-M");
  EXPECT_NE(shown().find("appendable"), std::string::npos) << shown();
  std::string image = server_.mediumImage(0);
  IsoReader::expectTree(image, first);
  IsoReader::expectTree(image, second);

  for (const char* mode : {"fast", "all"}) {
    SCOPED_TRACE(mode);
    server_.emulate({"close", "0"});
    result = blank("DVD-RW", mode);
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    Lines run = server_.toolRuns("dvd+rw-format-dummy").back();
    EXPECT_EQ(run, (Lines{mode == std::string("all") ? "-blank=full" : "-blank", "/dev/scd0"}));
    EXPECT_NE(shown().find("DVD-RW sequential"), std::string::npos) << shown();
    EXPECT_NE(shown().find(", blank,"), std::string::npos) << shown();
  }
  server_.expectWriterFreeAndNoChild();
}

// A session larger than the medium is refused with the room the drive
// reported; a write fault is the drive's sense line.
TEST_F(MediaBurnTest, MediumTooSmallAndWriteFault) {
  struct Case {
    std::vector<std::string> setup;
    const char* reply;
    const char* hint;  // a hint the reply comes with, or ""
  } cases[] = {
      {{"insert", "0", "bd-r", "1000"}, "ERR may not fit", "capacity 2000 2000 2000"},
      {{"fault", "0", "writefail=1"}, "ERR :-[ LBA=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.emulate({"insert", "0", "bd-r"});
    server_.emulate(c.setup);
    BurnResult result = burnTree({{"big.bin", std::string(3 << 20, 'b')}}, "BD-R", {});
    EXPECT_EQ(result.reply.rfind(c.reply, 0), 0u) << ::testing::PrintToString(result.lines) << server_.log();
    if (*c.hint != '\0') {
      EXPECT_TRUE(result.hasHint(c.hint)) << ::testing::PrintToString(result.hints);
    }
    server_.emulate({"fault", "0", "clear"});
    server_.expectWriterFreeAndNoChild();
  }
}

// An audio session is refused for a DVD or BD before the writer is
// taken: the medium stays blank.
TEST_F(MediaBurnTest, AudioTracksAreRefusedForDVDAndBD) {
  TempDir dir;
  ASSERT_EQ(runProgram({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", dir / "tone.wav", "synth", "0.2", "sine",
                        "440"},
                       {}, 60000, false)
                .status,
            0);
  std::string wav = readFile(dir / "tone.wav");
  for (const char* medium : {"DVD+RW", "BD-R"}) {
    SCOPED_TRACE(medium);
    server_.emulate({"insert", "0", std::string(medium) == "BD-R" ? "bd-r" : "dvd+rw"});
    std::string before = shown();
    auto client = server_.client();
    ASSERT_EQ(client->putTrack("wav", wav), "OK file stored");
    ASSERT_EQ(client->last(std::string("setMedium ") + medium), "OK ");
    EXPECT_EQ(client->burn().reply, "ERR audio tracks need a CD");
    EXPECT_EQ(shown(), before);
    server_.expectWriterFreeAndNoChild();
  }
}

// The writer check names the medium: a DVD writer takes DVD-R and DVD-RW
// but refuses BD-R and BD-RE.
TEST(MediaWriterCheck, ADVDWriterRefusesBDMedia) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  struct Case {
    const char* word;
    const char* reply;
  } cases[] = {
      {"DVD-R", "OK "},
      {"dvd-rw", "OK "},
      {"BD-R", "ERR VELEMU DVD+RW-EMULATOR 1.00 does not seem to be a BD-R writer"},
      {"bd-re", "ERR VELEMU DVD+RW-EMULATOR 1.00 does not seem to be a BD-RE writer"},
      {"DVD+RW", "OK "},
      {"CD-R", "OK "},
  };
  for (const Case& c : cases) EXPECT_EQ(client->last(std::string("setMedium ") + c.word), c.reply) << c.word;
}

}  // namespace
}  // namespace vel::test
