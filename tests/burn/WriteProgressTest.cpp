// The per-line handling of a write (what the client and the drive table
// see for each cdrecord line, and the other tools' lines with figures
// beyond range), the capacity figures, the write options and the
// splitting of configured option texts. The lines are fed to the parser
// of a Cdrecord that is never started.
#include <gtest/gtest.h>

#include <climits>

#include "burn/Cdrecord.h"
#include "burn/DiscInfo.h"
#include "burn/DVDWriter.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "burn/FakeConnection.h"
#include "burn/ImageMaker.h"
#include "burn/ToolArgs.h"
#include "burn/Verify.h"
#include "burn/WriteProgress.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

using Lines = std::vector<std::string>;

// The arguments after the program.
Lines argumentsOf(const Process& process) {
  Lines words;
  // Index 0 is the program itself, and the list ends at a null pointer, as argv does.
  for (int i = 1; process.arg(i) != nullptr; i++) words.push_back(process.arg(i));
  return words;
}

// The handlers under test report through the global writerTable as well as through the connection,
// so the fixture ties the connection to drive 0 and the tests read both places.
class WriteProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useEmulator(dir_ / "state");
    connection_.writerIndex = 0;
    // The drive starts as writing, so that the change to kDriveFixating made by the "Fixating..."
    // line can be seen.
    writerTable[0].state = kDriveWriting;
  }
  // The table outlives the fixture, and a drive left in the writing state would be seen by
  // whatever test runs next. Percent and fill are not reset, so a test must feed a line or set
  // them before it relies on them.
  void TearDown() override { writerTable[0].state = kDriveFree; }

  // The parser takes the line first, because the follower is handed the Cdrecord along with the
  // text and works on what has been parsed so far.
  void follow(Cdrecord& cdrecord, const std::string& line) {
    cdrecord.parser().parseLine(line.c_str());
    followCdrecordLine(connection_, cdrecord, line.c_str());
  }

  TempDir dir_;
  FakeConnection connection_;
};

// The percentage is the written part of the track, 4 of 10 MB = 40, and fill is the fifo figure
// (96), not the drive buffer (100). Capacity hints are in kilobytes, two a block: 359849 blocks
// give 719698. The remaining figure is 22500 lower than the plain product, 300000 x 2 = 600000.
// Fixating sets percent to 0 and fill to 100. The four lines also reach the client unchanged in
// number under the CDRECORD tag, though just three of them produce a hint.
TEST_F(WriteProgressTest, LinesBecomeHintsAndDriveStatus) {
  Cdrecord cdrecord(connection_.settings(), 0, &connection_.getDiscInfo());
  follow(cdrecord, "Track 01: data    10 MB        ");
  follow(cdrecord, "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 300000");
  follow(cdrecord, "Track 01:    4 of   10 MB written (fifo  96%) [buf 100%]  16.0x.");
  EXPECT_EQ(40, writerTable[0].percent.load());
  EXPECT_EQ(96, writerTable[0].fill.load());
  follow(cdrecord, "Fixating...");
  EXPECT_EQ((Lines{"capacity 719698 719698 577500", "Track 01: 4 of 10", "fixating"}), connection_.tagged("HINT"));
  EXPECT_EQ(kDriveFixating, writerTable[0].state.load());
  EXPECT_EQ(100, writerTable[0].fill.load());
  EXPECT_EQ(0, writerTable[0].percent.load());
  EXPECT_EQ(4u, connection_.tagged("CDRECORD").size());
}

// With a size of 0 there is nothing to divide by, and the percentage is set to 100.
TEST_F(WriteProgressTest, ProgressWithoutAnnouncedSizeIsComplete) {
  Cdrecord cdrecord(connection_.settings(), 0, &connection_.getDiscInfo());
  follow(cdrecord, "Track 01:    0 of    0 MB written (fifo 100%) [buf 100%]  4.0x.");
  EXPECT_EQ(100, writerTable[0].percent.load());
}

TEST_F(WriteProgressTest, FiguresBeyondRangeKeepThePercentInRange) {
  // Figures no tool prints for a real medium, but that its output may
  // hold: the drive status word stays a percent (it was converted from
  // a double beyond int's range before).
  struct Case {
    void (*follow)(BurnConnection&, const char*);
    const char* line;
    int percent;
  };
  // followGrowisofsLine needs a state that the other handlers do not take. The lambda captures
  // nothing, so it converts to the plain function pointer of the table, and its new state for each
  // call keeps the rows independent.
  auto growisofs = [](BurnConnection& connection, const char* line) {
    GrowisofsProgress state;
    followGrowisofsLine(connection, line, state);
  };
  // Fractions are cut off, 45.67 becoming 45. In the byte counts 9000000000000000000 still fits in
  // a long long, but 100 times that does not; the expected 100 comes from the two counts, not from
  // the 50.0% printed beside them.
  const Case cases[] = {
      {followMkisofsLine, "9.9e999% done, estimate finish Mon Dec 21 01:57:09 2026", 100},
      {followMkisofsLine, "1.5e12% done", 100},
      {followMkisofsLine, " 45.67% done, estimate finish Mon Dec 21 01:57:09 2026", 45},
      {growisofs, "9.9e999% done, estimate finish Mon Dec 21 01:57:09 2026", 100},
      {growisofs, "9000000000000000000/1024 (50.0%) @4.0x, remaining 5:00", 100},
      {followDVDBlankLine, "9000000000000000000/1024 (50.0%) @4.0x, remaining 5:00", 100},
      {followFormatLine, "* formatting 1e39%", 100},
      {followFormatLine, "* formatting 5.0%", 5},
  };
  for (const Case& c : cases) {
    // -1 is a value no row expects, so a handler that leaves the percentage untouched fails
    // instead of passing on the result of the row before.
    writerTable[0].percent = -1;
    c.follow(connection_, c.line);
    EXPECT_EQ(c.percent, writerTable[0].percent.load()) << c.line;
  }
}

TEST_F(WriteProgressTest, FiguresBeyondIntRangeDoNotOverflow) {
  // Block counts no medium has, as tool lines may hold them: the medium
  // record and the hints are worked out without overflow.
  DiscInfo& info = connection_.getDiscInfo();
  info.blocksTotal = 359849;
  // Doubling either limit to get kilobytes leaves the range of int. A negative remainder has to
  // come out as 0 room, not as a large positive number after a wrap.
  info.blocksCurrent = INT_MAX;
  info.blocksRemaining = INT_MIN;
  int figures[3];
  capacityFigures(info, figures);
  EXPECT_EQ(0, figures[2]);
  info.blocksRemaining = -1;
  EXPECT_EQ(0, verifyPercent(info, 0));
  info.blocksTotal = kDVDBlocks;
  info.blocksCurrent = kDVDBlocks;
  GrowisofsProgress state;
  // Subtracting -2147483648 from a block count of zero or more goes past INT_MAX, so the record is
  // expected to stop there.
  followGrowisofsLine(connection_, "Executing 'mkisofs -C 0,-2147483648 -M /dev/scd0 .'", state);
  EXPECT_EQ(INT_MAX, info.blocksCurrent);
  // The record keeps the block number, while the hint doubles it to kilobytes: 1073741824 x 2 =
  // 2147483648, one more than INT_MAX, so the hint has to be computed in a wider type.
  takeMultiSessionInfo(connection_, "1073741824,1073741824");
  EXPECT_EQ(1073741824, info.msinfoNext);
  EXPECT_EQ((Lines{"msinfo 2147483648 2147483648"}), connection_.tagged("HINT"));
}

// 6000 remaining blocks are 12000 KB, less than the 22500 KB held back from the remaining figure,
// so it stops at 0 instead of going negative. Total and current are simply doubled.
TEST_F(WriteProgressTest, CapacityOfAnAppendedDisc) {
  DiscInfo info;
  info.blocksTotal = 359849;
  info.blocksCurrent = 300000;
  info.blocksRemaining = 6000;
  int figures[3];
  capacityFigures(info, figures);
  EXPECT_EQ(719698, figures[0]);
  EXPECT_EQ(600000, figures[1]);
  EXPECT_EQ(0, figures[2]);
}

TEST_F(WriteProgressTest, WriteOptions) {
  struct Case {
    bool burnProof, laser;
    int laserOff, closeCD, speed;
    Lines expected;
  };
  // The laser is off, giving -dummy, when either the server's configuration or the client's option
  // says so: row three has the first, row four the second. -multi appears when the disc is not to
  // be closed.
  const Case cases[] = {
      {false, true, 0, 1, 4, {"speed=4"}},
      {true, true, 0, 0, 8, {"driveropts=burnproof", "-multi", "speed=8"}},
      {false, false, 0, 1, 1, {"-dummy", "speed=1"}},
      {false, true, 1, 0, 2, {"-dummy", "-multi", "speed=2"}},
  };
  for (const Case& c : cases) {
    config.burnProof = c.burnProof;
    config.laser = c.laser;
    connection_.getOptions().laserOff = c.laserOff;
    connection_.getOptions().closeCD = c.closeCD;
    connection_.getOptions().speed = c.speed;
    Cdrecord cdrecord(connection_.settings(), 0, nullptr);
    addWriterOptions(connection_, cdrecord);
    Lines expected = c.expected;
    // dev=0,0,0 begins each command line, so the rows leave it out.
    expected.insert(expected.begin(), "dev=0,0,0");
    EXPECT_EQ(expected, argumentsOf(cdrecord)) << c.speed;
  }
  // config is global; both values are set explicitly so that later tests do not depend on which
  // row stands last.
  config.burnProof = false;
  config.laser = true;
}

// Blanks and tabs separate words, however many stand together, and a null text counts as an empty
// one. The %s and %d come through as they are, so the text is not used as a format.
TEST(ToolArgs, WordsOfAnOptionText) {
  struct Case {
    const char* text;
    Lines words;
  };
  const Case cases[] = {
      {"", {}},
      {nullptr, {}},
      {"  -dao \t -overburn ", {"-dao", "-overburn"}},
      {"--source-driver generic-mmc-raw --driver generic-mmc",
       {"--source-driver", "generic-mmc-raw", "--driver", "generic-mmc"}},
      {"-V %s %d", {"-V", "%s", "%d"}},
  };
  for (const Case& c : cases) {
    // A new Process for each row, because addArgs adds to the words already there.
    Process process("tool");
    addArgs(process, c.text);
    EXPECT_EQ(c.words, argumentsOf(process)) << (c.text != nullptr ? c.text : "(null)");
  }
}

TEST(ToolSilence, BoundAndMessage) {
  // Ten minutes unless the environment names another bound.
  int bound = getenv("VEL_TOOL_SILENCE_SECONDS") == nullptr ? 600 : toolSilenceSeconds();
  // When the environment sets the bound, it is read from the function itself and serves as the
  // value to come back to after the override.
  EXPECT_EQ(bound, toolSilenceSeconds());
  setToolSilenceSecondsForTesting(3);
  EXPECT_EQ(3, toolSilenceSeconds());
  // Zero is not a bound of no seconds: it removes the override, and the earlier value applies
  // again.
  setToolSilenceSecondsForTesting(0);
  EXPECT_EQ(bound, toolSilenceSeconds());
  std::unique_ptr<Exception> error(newSilenceError("growisofs", 600));
  EXPECT_STREQ("growisofs gives no output for 600 seconds", error->what());
}

}  // namespace
}  // namespace vel::test
