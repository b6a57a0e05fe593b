// DVD+RW and DVD+R burns end to end with the emulated growisofs and
// dvd+rw-format: the first write on a blank medium (retried with "-Z"), a
// further session with "-M" that keeps the first one's files, an uploaded
// ISO image written as is, formatting, blanking, and a device that cannot
// be opened. Discs are read back with isoinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

// The status hint for a DVD with nothing on it, where both numbers are equal. After a first
// session the second number drops, as in "capacity 4590208 4586752 *".
const char* kDVDCapacity = "capacity 4590208 4590208 *";

// Googletest builds a new fixture for each test, so each has its own server and its session log
// starts empty; the counts of sessions below rely on that.
class DVDBurnTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that didn't start.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.log(); }

  // A burn of `tree` onto the medium in the writer as `medium`.
  BurnResult burnTree(const Tree& tree, const std::string& medium = "DVD+RW",
                      const std::vector<std::string>& options = {}) {
    // Each burn has its own client, so medium and options are sent anew every time. The checks in
    // this function are EXPECT because ASSERT can't be used in a function that returns a value.
    auto client = server_.client();
    EXPECT_EQ(client->upload(tree), "");
    EXPECT_EQ(client->last("setMedium " + medium), "OK ");
    EXPECT_EQ(client->last("setRockRidge"), "OK ");
    // Options go in after the medium and before burn(), which starts the job with what was set.
    for (const std::string& option : options) EXPECT_EQ(client->last(option), "OK ") << option;
    return client->burn();
  }

  BurnServer server_;
};

// Both media go through the same two burns, and the final image must hold the files of both
// sessions.
TEST_F(DVDBurnTest, FirstWriteOnABlankMediumIsRetriedWithZAndAFurtherSessionKeepsTheFirst) {
  for (const char* medium : {"dvd+rw", "dvd+r"}) {
    SCOPED_TRACE(medium);
    server_.emulate({"insert", "0", medium});
    Tree first = {{"first/one.txt", "session one\n"}, {"big.bin", std::string(3 << 20, 'q')}};
    // medium is a plain pointer; comparing it with a std::string compares the characters and not
    // the addresses.
    BurnResult result = burnTree(first, medium == std::string("dvd+rw") ? "DVD+RW" : "DVD+R");
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    // growisofs starts twice in one burn: the "-M" try finds no session to continue, then "-Z"
    // writes the first one. Each start reports the capacity, still the full one.
    EXPECT_EQ(result.statusHints(), (Lines{"writer reserved", "CD detected", "growisofs started", kDVDCapacity,
                                           "growisofs started", kDVDCapacity}))
        << ::testing::PrintToString(result.lines);
    EXPECT_TRUE(result.hasHint("percentDone")) << ::testing::PrintToString(result.lines);

    // The tray is closed again before the next burn, without inserting a new disc, so the second
    // session meets the first.
    server_.emulate({"close", "0"});
    Tree second = {{"second/two.txt", "session two\n"}};
    result = burnTree(second, medium == std::string("dvd+rw") ? "DVD+RW" : "DVD+R");
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    // The first session's blocks are in use (the image maker's -C offset).
    ASSERT_EQ(result.statusHints().size(), 4u) << ::testing::PrintToString(result.lines);
    // Four hints mean a single growisofs start, as "-M" now finds a session. The free figure is
    // 3456 lower than on the empty disc.
    EXPECT_EQ(result.statusHints().back(), "capacity 4590208 4586752 *");

    std::string image = server_.mediumImage(0);
    ASSERT_NE(image, "");
    // Both trees are looked up in the same image, so a second session that hid the first one's
    // files would fail here.
    IsoReader::expectTree(image, first);
    IsoReader::expectTree(image, second);
    EXPECT_TRUE(server_.noChildLeft()) << ::testing::PrintToString(server_.children());
  }
  Lines sessions = server_.sessionsLines();
  // Two media with two burns each give four log entries. The retry with "-Z" adds none of its own.
  ASSERT_EQ(sessions.size(), 4u);
  for (const std::string& line : sessions) EXPECT_NE(line.find(" S OK"), std::string::npos) << line;
  server_.expectWriterFreeAndNoChild();
}

// The client's options in growisofs's arguments before the image maker's.
TEST_F(DVDBurnTest, ClientOptionsReachGrowisofs) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Tree tree;
    Lines arguments;
    bool written;
    const char* reply;
  } cases[] = {
      {"blank TOC",
       {"setBlankTOC"},
       {{"a.txt", "a"}},
       {"-Z", "/dev/scd0", "-use-the-force-luke"},
       true,
       "OK cdrecord success"},
      // genisoimage refuses this VIDEO_TS.IFO (not a real one): the option
      // reached it, and its failure is the reply.
      {"DVD video",
       {"setDVDVideo"},
       {{"VIDEO_TS/VIDEO_TS.IFO", "ifo"}},
       {"-M", "/dev/scd0", "-dvd-video"},
       false,
       "ERR growisofs failed: mkisofs -print-size failed"},
      {"DVD video without VIDEO_TS",
       {"setDVDVideo"},
       {{"b.txt", "b"}},
       {"-M", "/dev/scd0", "-follow-links"},
       true,
       "OK cdrecord success"},
      {"laser off",
       {"setLaserOff"},
       {{"c.txt", "c"}},
       {"-M", "/dev/scd0", "-dry-run"},
       false,
       "OK cdrecord success - simulation, nothing written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.emulate({"insert", "0", "dvd+rw"});
    ASSERT_EQ(burnTree({{"first.txt", "first"}}).reply, "OK cdrecord success");
    server_.emulate({"close", "0"});
    BurnResult result = burnTree(c.tree, "DVD+RW", c.options);
    ASSERT_EQ(result.reply, c.reply) << ::testing::PrintToString(result.lines);
    Lines run = server_.toolRuns("growisofs-dummy").back();
    ASSERT_GE(run.size(), c.arguments.size());
    EXPECT_EQ(Lines(run.begin(), run.begin() + static_cast<long>(c.arguments.size())), c.arguments)
        << ::testing::PrintToString(run);
    server_.emulate({"close", "0"});
    std::vector<std::string> files = IsoReader::files(server_.mediumImage(0));
    EXPECT_EQ(std::count(files.begin(), files.end(), "/" + c.tree.begin()->first) == 1, c.written)
        << ::testing::PrintToString(files);
  }
  server_.expectWriterFreeAndNoChild();
}

// The image is built here with genisoimage and uploaded as a track, so that the bytes on the disc
// can be compared with a known original.
TEST_F(DVDBurnTest, AnUploadedImageIsWrittenAsIs) {
  TempDir source;
  writeFile(source / "inside.txt", "from an image\n");
  std::string iso = source / "upload.iso";
  // Rock Ridge, from "-R", keeps the lower-case name that is looked up as "/inside.txt" below.
  ProgramResult made = runProgram({"genisoimage", "-quiet", "-R", "-o", iso, (source / "inside.txt")});
  ASSERT_EQ(made.status, 0) << made.output;
  std::string imageBytes = readFile(iso);

  server_.emulate({"insert", "0", "dvd+rw"});
  auto client = server_.client();
  ASSERT_EQ(client->putTrack("iso", imageBytes), "OK file stored");
  ASSERT_EQ(client->last("setMedium DVD+RW"), "OK ");
  BurnResult result = client->burn();
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  // One growisofs start is expected on this blank disc, where a tree takes two.
  EXPECT_EQ(result.statusHints(), (Lines{"writer reserved", "CD detected", "growisofs started", kDVDCapacity}))
      << ::testing::PrintToString(result.lines);
  std::string image = server_.mediumImage(0);
  ASSERT_NE(image, "");
  EXPECT_EQ(IsoReader::file(image, "/inside.txt"), "from an image\n");
  // Only the first bytes are compared, as the medium's image may be longer than the upload.
  EXPECT_EQ(readFile(image).substr(0, imageBytes.size()), imageBytes);
  Lines sessions = server_.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  // The bytes written: the image, in whole 2048-byte blocks.
  long long blocks = (static_cast<long long>(imageBytes.size()) + 2047) / 2048;
  // Adding 2047 before the division rounds up: 4097 bytes would give 3 blocks and 6144 bytes. The
  // leading space keeps the number from matching the tail of a longer one, and "I" stands where
  // tree burns have "S".
  EXPECT_NE(sessions[0].find(" " + std::to_string(blocks * 2048) + " I OK"), std::string::npos) << sessions[0];
  server_.expectWriterFreeAndNoChild();
}

TEST_F(DVDBurnTest, FormatBeforeTheWrite) {
  server_.emulate({"insert", "0", "dvd+rw"});
  BurnResult result = burnTree({{"f.txt", "formatted\n"}}, "DVD+RW", {"setFormat"});
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  // The format comes first, and after it one growisofs start is enough, where an unformatted blank
  // disc takes two.
  EXPECT_EQ(result.statusHints(), (Lines{"writer reserved", "CD detected", "dvd-format started", "growisofs started",
                                         kDVDCapacity}))
      << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(result.hasHint("percentDone 100.000000")) << ::testing::PrintToString(result.lines);
  std::string image = server_.mediumImage(0);
  ASSERT_NE(image, "");
  EXPECT_EQ(IsoReader::file(image, "/f.txt"), "formatted\n");
  server_.expectWriterFreeAndNoChild();
}

// The two modes end differently: "all" leaves a disc without sessions, "fast" leaves a readable
// one without files.
TEST_F(DVDBurnTest, BlankingADVDPlusRWEmptiesIt) {
  for (const char* mode : {"fast", "all"}) {
    SCOPED_TRACE(mode);
    server_.emulate({"insert", "0", "dvd+rw"});
    // A file has to be on the disc first, or finding none later would prove nothing.
    ASSERT_EQ(burnTree({{"old.txt", "to be blanked\n"}}).reply, "OK cdrecord success");
    server_.emulate({"close", "0"});
    auto client = server_.client();
    ASSERT_EQ(client->last("setMedium DVD+RW"), "OK ");
    BurnResult result = client->run(std::string("blank ") + mode);
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    EXPECT_TRUE(result.hasHint("growisofs started")) << ::testing::PrintToString(result.lines);
    server_.emulate({"close", "0"});
    std::string show = server_.emulator({"show", "0"}).output;
    // Blanking runs growisofs too, so its arguments are in the last run, after those of the burn
    // above.
    Lines run = server_.toolRuns("growisofs-dummy").back();
    if (mode == std::string("all")) {
      // Overwritten from /dev/zero: nothing left.
      EXPECT_EQ(run, (Lines{"-Z", "/dev/scd0=/dev/zero", "-use-the-force-luke"}));
      EXPECT_NE(show.find("blank, 0 session(s)"), std::string::npos) << show;
    } else {
      // An empty file system written over the old one, from a private
      // empty directory that is gone afterwards.
      ASSERT_EQ(run.size(), 4u) << ::testing::PrintToString(run);
      EXPECT_EQ(run[0], "-Z");
      EXPECT_EQ(run[1], "/dev/scd0");
      EXPECT_NE(run[2].find("/Velserver-blank-"), std::string::npos) << run[2];
      // The directory's path is still in the recorded arguments, which allows checking that it was
      // removed after the run.
      EXPECT_FALSE(fileExists(run[2]));
      EXPECT_EQ(run[3], "-use-the-force-luke");
      std::string image = server_.mediumImage(0);
      // Unlike after "all", there must be an image to read; the empty list below then comes from a
      // valid file system and not from a missing one.
      ASSERT_NE(image, "") << show;
      EXPECT_EQ(IsoReader::files(image), Lines{}) << show;
    }
    EXPECT_TRUE(server_.noChildLeft()) << ::testing::PrintToString(server_.children());
  }
  server_.expectWriterFreeAndNoChild();
}

// A write that keeps failing: on a DVD+RW the tries (after "-M" found no
// session: "-Z", then a format and "-Z" again) are used up, on a DVD+R the
// format before the last try fails; either way the write's error is the
// reply, never "OK".
TEST_F(DVDBurnTest, AWriteThatKeepsFailingEndsWithItsError) {
  struct Case {
    const char* medium;
    const char* option;
    // The growisofs starts expected: "-M", "-Z" and "-Z" after the format make 3 on a DVD+RW. On a
    // DVD+R the format fails, so the last one is never reached and 2 remain.
    size_t writes;
  } cases[] = {{"dvd+rw", "DVD+RW", 3}, {"dvd+r", "DVD+R", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    server_.emulate({"insert", "0", c.medium});
    // The fault is set after the disc is inserted and holds for all tries, so no retry can
    // succeed.
    server_.emulate({"fault", "0", "writefail=1"});
    BurnResult result = burnTree({{"big.bin", std::string(3 << 20, 'f')}}, c.option);
    // rfind() with position 0 tests for a prefix; the rest of the reply, the write's own error, is
    // left open.
    EXPECT_EQ(result.reply.rfind("ERR :-[ ", 0), 0u) << ::testing::PrintToString(result.lines);
    EXPECT_EQ(result.hintsStartingWith("growisofs started").size(), c.writes) << ::testing::PrintToString(result.lines);
    // One format is started on either medium, though on the DVD+R it fails.
    EXPECT_EQ(result.hintsStartingWith("dvd-format started").size(), 1u) << ::testing::PrintToString(result.lines);
    server_.emulate({"fault", "0", "clear"});
    EXPECT_TRUE(server_.noChildLeft()) << ::testing::PrintToString(server_.children());
  }
  server_.expectWriterFreeAndNoChild();
}

TEST_F(DVDBurnTest, ADeviceThatCannotBeOpenedIsAnError) {
  server_.emulate({"insert", "0", "dvd+rw"});
  server_.emulate({"fault", "0", "noopen"});
  BurnResult result = burnTree({{"x.txt", "x"}});
  EXPECT_EQ(result.reply, "ERR unable to open /dev/scd0") << ::testing::PrintToString(result.lines);
  // The failure to open doesn't cut the tries short: all three are made before the error is the
  // reply.
  EXPECT_EQ(result.hintsStartingWith("growisofs started").size(), 3u) << ::testing::PrintToString(result.lines);
  Lines sessions = server_.sessionsLines();
  // The three tries make up one session in the log, entered once with the final result.
  ASSERT_EQ(sessions.size(), 1u);
  // The log holds the reply's text with underscores in place of spaces.
  EXPECT_NE(sessions[0].find(" S unable_to_open_/dev/scd0"), std::string::npos) << sessions[0];
  server_.emulate({"fault", "0", "clear"});
  server_.expectWriterFreeAndNoChild();
}

// The tools found through a relative PATH entry (a server started from
// the build folder with PATH=tools/emulator:...): growisofs runs in the
// session's folder, where a relative program path would name nothing, or
// what a client uploaded there.
TEST(DVDBurnPathTest, ToolsFoundThroughARelativePathEntryRunInTheSessionFolder) {
  std::string relative = std::filesystem::relative(kEmulatorBinDir).string();
  ASSERT_FALSE(relative.empty() || relative[0] == '/') << relative;
  const char* systemPath = getenv("PATH");
  BurnServer server("", true, {{"PATH", relative + ":" + (systemPath != nullptr ? systemPath : "/usr/bin:/bin")}});
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"insert", "0", "dvd+rw"});
  auto client = server.client();
  Tree tree = {{"folder/a.txt", "on a DVD\n"}};
  ASSERT_EQ(client->upload(tree), "");
  ASSERT_EQ(client->last("setMedium DVD+RW"), "OK ");
  ASSERT_EQ(client->last("setRockRidge"), "OK ");
  BurnResult result = client->burn();
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  IsoReader::expectTree(server.mediumImage(0), tree);
  server.expectWriterFreeAndNoChild();
}

}  // namespace
}  // namespace vel::test
