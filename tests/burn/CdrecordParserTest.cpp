// The cdrecord and cdrdao output parsers, fed from captured output: the
// emulated writer's (tools/emulator, wodim 1.1.11 forms) and the line
// forms in Debian's wodim 1.1.11 and cdrdao 1.2.4 binaries. No process is
// run.
#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "burn/Cdrdao.h"
#include "burn/CdrecordParser.h"
#include "burn/DiscInfo.h"

namespace vel {
namespace {

using Lines = std::vector<std::string>;
using P = CdrecordParser;

// Feeds `lines` and returns the verdict of the first line that ends the
// run (kGoOn when none did).
CdrecordParser::Verdict feed(CdrecordParser& parser, const Lines& lines) {
  for (const std::string& line : lines) {
    // Lines go in one at a time, as they would arrive from the running tool, and the parser keeps
    // what it learned from the earlier ones.
    CdrecordParser::Verdict verdict = parser.parseLine(line.c_str());
    // The rest of the lines is dropped after an ending verdict. A test that ignores the return
    // value would then check a parser that saw only part of its input.
    if (verdict != CdrecordParser::kGoOn) return verdict;
  }
  return CdrecordParser::kGoOn;
}

// "-inq -V" of a writer with no medium and the tray closed.
const Lines kNoMediumInquiry = {
    "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s",
    "CDB:  00 00 00 00 00 00",
    "wodim: Input/output error. test unit ready: scsi sendcmd: no error",
    "status: 0x2 (CHECK CONDITION)",
    "Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 01 00 00",
    "Sense Key: 0x2 Not Ready, Segment 0",
    "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0",
    "Sense flags: Blk 0 (not valid) ",
    "cmd finished after 0.001s timeout 40s",
    "Executing 'inquiry' command on Bus 0 Target 0, Lun 0 timeout 40s",
    "CDB:  12 00 00 00 24 00",
    "cmd finished after 0.001s timeout 40s",
    "Device type    : Removable CD-ROM",
};

// A multi-session data write of a 5 MB image onto a blank 80-minute CD-R.
const Lines kDataWrite = {
    "Track 01: data     5 MB        ",
    "Total size:        5 MB (00:34:57) = 2622 sectors",
    "Current Secsize: 2048",
    "ATIP info from disk:",
    "  Indicated writing power: 4",
    "  Is not erasable",
    "  ATIP start of lead out: 359849 (79:57:74)",
    "Manuf. index: 3",
    "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 357227",
    "Starting to write CD/DVD at speed 16.0 in real TAO mode for multi session.",
    "Last chance to quit, starting real write in    0 seconds. Operation starts.",
    "Track 01:    1 of    5 MB written (fifo 100%) [buf  99%]  16.0x.",
    "Track 01:    5 of    5 MB written (fifo  97%) [buf 100%]  16.0x.",
    "Track 01: Total bytes read/written: 5369856/5369856 (2622 sectors).",
    "Fixating...",
};

TEST(CdrecordParser, InquiryWithoutMediumFillsTheCommandTable) {
  CdrecordParser parser(nullptr);
  EXPECT_EQ(CdrecordParser::kGoOn, feed(parser, kNoMediumInquiry));
  EXPECT_FALSE(parser.unitReady());
  EXPECT_TRUE(parser.mediumAbsent());
  // True without a ready unit: the qualifier 0x01 text says the tray is closed. The "tray open"
  // case of the next test has the medium absent as well and gets false.
  EXPECT_TRUE(parser.trayClosedOrReady());
  EXPECT_FALSE(parser.becomingReady());
  // The table is indexed by the command's first CDB byte, so 0 is TEST UNIT READY. The INQUIRY
  // (0x12) that follows gets its own entry and does not wipe this one.
  EXPECT_STREQ("medium not present - tray closed", parser.senseText(0));
  // Zero is a real answer here, the opcode of the command that failed; "none failed" is -1.
  EXPECT_EQ(0, parser.firstFailedCommand());
  EXPECT_STREQ("medium not present - tray closed", parser.errorText());
}

TEST(CdrecordParser, DriveStatesOfTestUnitReady) {
  struct Case {
    const char* name;
    Lines lines;
    bool ready, becoming, absent, closedOrReady;
  };
  // The four flags are ready, becoming, absent, closedOrReady. A unit is ready once its CDB line
  // is followed by "cmd finished" with no sense code between. One that is becoming ready counts
  // neither as absent nor as closed.
  const Case cases[] = {
      {"ready", {"CDB:  00 00 00 00 00 00", "cmd finished after 0.001s timeout 40s"}, true, false, false, true},
      {"becoming ready",
       {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
        "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
        "cmd finished after 0.001s timeout 40s"},
       false, true, false, false},
      {"tray open",
       {"CDB:  00 00 00 00 00 00", "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
        "cmd finished after 0.001s timeout 40s"},
       false, false, true, false},
      // Lines before any CDB line record and count nothing.
      {"no command yet",
       {"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", "cmd finished after 0.001s"},
       false, false, false, false},
      // A CDB line clears its entry: the second TEST UNIT READY succeeds.
      {"asked again",
       {"CDB:  00 00 00 00 00 00", "Sense Code: 0x04 Qual 0x01 (becoming ready)", "cmd finished",
        "CDB: 0x00 00 00 00 00 00", "cmd finished"},
       true, false, false, true},
  };
  for (const Case& c : cases) {
    // A fresh parser for each case, because the command table outlives a single line and one
    // case's sense code would show up in the next.
    CdrecordParser parser(nullptr);
    feed(parser, c.lines);
    EXPECT_EQ(c.ready, parser.unitReady()) << c.name;
    EXPECT_EQ(c.becoming, parser.becomingReady()) << c.name;
    EXPECT_EQ(c.absent, parser.mediumAbsent()) << c.name;
    EXPECT_EQ(c.closedOrReady, parser.trayClosedOrReady()) << c.name;
  }
}

TEST(CdrecordParser, SenseTextIsCutAndOnlyTheFirstFailureIsReported) {
  CdrecordParser parser(nullptr);
  // Neither command has a "cmd finished" line, so the sense line alone must mark the failure. The
  // second one also lacks the "Fru" part, so its text has to end at the closing parenthesis.
  feed(parser, {"CDB:  2A 00 00 00 00 00 00 00 1F 00",
                "Sense Code: 0x0C Qual 0x00 (write error - a very long explanation that goes on and on) Fru 0x0",
                "CDB:  5B 00 00 00 00 00", "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format)"});
  EXPECT_EQ(0x2A, parser.firstFailedCommand());
  // The text is cut at 45 characters, in the middle of "goes".
  EXPECT_STREQ("write error - a very long explanation that go", parser.errorText());
  EXPECT_EQ(45u, std::string(parser.errorText()).size());
  // The later failure is still kept under its own opcode, though errorText() reports only 0x2A. At
  // 41 characters it is below the cut and stays whole.
  EXPECT_STREQ("cannot write medium - incompatible format", parser.senseText(0x5B));
}

TEST(CdrecordParser, DataWriteFillsTheMediumRecordAndProgress) {
  DiscInfo info;
  CdrecordParser parser(&info);
  // Room for the 15 lines of kDataWrite; a capture longer than 32 lines needs a larger array, as
  // the loop does not check the index.
  int kinds[32];
  int i = 0;
  for (const std::string& line : kDataWrite) {
    ASSERT_EQ(CdrecordParser::kGoOn, parser.parseLine(line.c_str())) << line;
    // lineKind() describes only the line parsed last, so it is saved before the next line replaces
    // it. The indexes checked below are positions in kDataWrite.
    kinds[i++] = parser.lineKind();
  }
  EXPECT_EQ(359849, info.blocksTotal);
  EXPECT_EQ(359849, info.blocksCurrent);
  EXPECT_EQ(357227, info.blocksRemaining);
  EXPECT_EQ(2048, info.sectorSize);
  // "Is not erasable" must be told apart from "Is erasable", which sets 1.
  EXPECT_EQ(0, info.erasable);
  EXPECT_EQ(3, info.manufacturerIndex);
  EXPECT_EQ(16, info.writeSpeed);
  EXPECT_EQ(0, info.singleSession);
  EXPECT_EQ(CdrecordParser::kBlocksLine, kinds[8]);
  EXPECT_EQ(CdrecordParser::kProgressLine, kinds[11]);
  // "Track 01: Total bytes read/written" starts like a progress line but carries no "x of y MB
  // written", so it must not count as progress.
  EXPECT_EQ(CdrecordParser::kOtherLine, kinds[13]);
  int written = 0;
  int total = 0;
  parser.progress(written, total);
  // The lines "1 of 5" and "5 of 5" belong to the same track: the later one replaces the earlier,
  // giving 5 and not 6.
  EXPECT_EQ(5, written);
  EXPECT_EQ(5, total);
  EXPECT_EQ(nullptr, parser.errorText());
}

TEST(CdrecordParser, ProgressOverTwoTracksAndTheFifo) {
  CdrecordParser parser(nullptr);
  // Sizes and written amounts are kept per track and summed on request: 10 + 5 MB written of 10 +
  // 20 MB.
  feed(parser, {"Track 01: audio   10 MB (00:59.00) no preemp pad", "Track 02: data    20 MB        ",
                "Track 01:   10 of   10 MB written (fifo 100%) [buf 100%]   4.1x.",
                "Track 02:    5 of   20 MB written (fifo  97%) [buf  99%]   4.1x."});
  int written = 0;
  int total = 0;
  parser.progress(written, total);
  EXPECT_EQ(15, written);
  EXPECT_EQ(30, total);
  // The fifo value is that of the latest progress line, not a minimum or a mean over the tracks.
  EXPECT_EQ(97, parser.fifo());
  parser.parseLine("Track 02:    6 of   20 MB written");
  EXPECT_EQ(CdrecordParser::kProgressLine, parser.lineKind());
  // A finished track's line repeated at its end counts once.
  feed(parser,
       {"Track 02:   20 of   20 MB written (fifo 100%)", "Track 02:   20 of   20 MB written (fifo   0%)"});
  parser.progress(written, total);
  EXPECT_EQ(30, written);
  parser.parseLine("Track 02:    6 of   20 MB written");
  // The line before this one said 0%. A progress line without a fifo part reads as 100 instead of
  // keeping that old value.
  EXPECT_EQ(100, parser.fifo());
  // An empty line resets the kind, so the progress line before it is not taken for a new one.
  parser.parseLine("");
  EXPECT_EQ(CdrecordParser::kOtherLine, parser.lineKind());
}

TEST(CdrecordParser, ProgressSumsStayInIntRange) {
  // Sizes no disc has: the sums over the tracks stop at int's limits
  // instead of overflowing.
  CdrecordParser parser(nullptr);
  // Each number fits an int, but two of them make 4000000000, above INT_MAX (2147483647). Track 03
  // has no size line and appears only in a progress line.
  feed(parser, {"Track 01: audio 2000000000 MB", "Track 02: data 2000000000 MB",
                "Track 01: 2000000000 of 2000000000 MB written (fifo 100%)",
                "Track 02: 2000000000 of 2000000000 MB written (fifo 100%)",
                "Track 03: 2000000000 of 2100000000 MB written (fifo 100%)"});
  int written = 0;
  int total = 0;
  parser.progress(written, total);
  EXPECT_EQ(INT_MAX, written);
  EXPECT_EQ(INT_MAX, total);
  CdrecordParser negative(nullptr);
  // The lower end: the sum of -4000000000 must stop at INT_MIN. There are no progress lines here,
  // so only the total is checked.
  feed(negative, {"Track 01: data -2000000000 MB", "Track 02: data -2000000000 MB"});
  negative.progress(written, total);
  EXPECT_EQ(INT_MIN, total);
}

TEST(CdrecordParser, LinesThatEndTheRun) {
  struct Case {
    Lines lines;
    CdrecordParser::Verdict verdict;
    const char* failure;
    bool overburn = false;
    // The default is far above the multi-session limit tested below, so the other rows cannot end
    // for lack of room.
    int remaining = 359000;
  };
  // The rows that expect kStopAndFail all close with this line, the last one before the real write
  // begins.
  const char* lastChance = "Last chance to quit, starting real write in    9 seconds.";
  const char* multi = "Starting to write CD/DVD at speed 48.0 in real TAO mode for multi session.";
  const char* single = "Starting to write CD/DVD at speed 48.0 in real TAO mode for single session.";
  // The multi-session rows sit on both sides of the limit: with 11249 blocks remaining the run is
  // stopped with "restartWithoutMulti", with 11250 it goes on. A single-session write goes on even
  // with 100. The "may not fit" pair differs only in the overburn flag.
  const Case cases[] = {
      {{"wodim: Cannot read first writable address."},
       P::kFail,
       "can't read first writable address: the disc is closed (not blank, no room for another session)"},
      {{"Re-load disk and hit <CR>"}, P::kFail, "Hardware error. Try again!"},
      {{"wodim: Trying to use high speed medium on low speed writer."},
       P::kFail,
       "Trying to use high speed medium on low speed writer."},
      {{"wodim: WARNING: Data may not fit on current disk.", lastChance}, P::kStopAndFail, "may not fit"},
      {{"wodim: WARNING: Data may not fit on current disk.", lastChance}, P::kGoOn, nullptr, true},
      {{multi, lastChance}, P::kStopAndFail, "restartWithoutMulti", false, 11249},
      {{multi, lastChance}, P::kGoOn, nullptr, false, 11250},
      {{single, lastChance}, P::kGoOn, nullptr, false, 100},
  };
  for (const Case& c : cases) {
    DiscInfo info;
    // These lines include no "Blocks total" line, so the remaining blocks are put into the record
    // beforehand; the parser reads them through the pointer it was given.
    info.blocksRemaining = c.remaining;
    CdrecordParser parser(&info);
    // This has to precede the feeding, since the verdict falls while the lines are parsed.
    if (c.overburn) parser.allowOverburn();
    EXPECT_EQ(c.verdict, feed(parser, c.lines)) << c.lines[0];
    if (c.failure != nullptr) {
      EXPECT_STREQ(c.failure, parser.failure()) << c.lines[0];
    }
  }
}

TEST(CdrecordParser, NullMediumRecordChangesNothingAndNeverRestarts) {
  CdrecordParser parser(nullptr);
  Lines lines = kDataWrite;
  // Index 8 is the "Blocks total" line. With a record, 100 remaining blocks in this multi-session
  // write would end the run at the "Last chance" line; without one there is no figure to compare.
  lines[8] = "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 100";
  EXPECT_EQ(CdrecordParser::kGoOn, feed(parser, lines));
  // Parsed once more because the feed ended on "Fixating...", and lineKind() knows only the latest
  // line.
  parser.parseLine(lines[8].c_str());
  EXPECT_EQ(CdrecordParser::kBlocksLine, parser.lineKind());
  EXPECT_EQ(nullptr, parser.errorText());
}

TEST(CdrecordParser, SpeedZeroAndErasableAndDvdGuess) {
  DiscInfo info;
  CdrecordParser parser(&info);
  feed(parser, {"Starting to write CD/DVD at speed 0.0 in real SAO mode for single session.", "  Is erasable",
                "Manuf. index: -1"});
  // A reported speed of 0.0 gives 1, the value an untouched record also holds, and not zero.
  EXPECT_EQ(1, info.writeSpeed);
  EXPECT_EQ(1, info.singleSession);
  EXPECT_EQ(1, info.erasable);
  // No command failed here, so the text is no sense text but a guess drawn from the medium's own
  // lines.
  EXPECT_STREQ("perhaps a DVD+RW", parser.errorText());
}

// What Debian's wodim prints here, where no drive exists (wodim -version;
// wodim dev=/dev/null -inq -V): no pattern matches, nothing changes.
TEST(CdrecordParser, RealWodimWithoutADriveChangesNothing) {
  const Lines lines = {
      "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
      "Wodim 1.1.11",
      "Copyright (C) 2006 Cdrkit suite contributors",
      "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling",
      "wodim: Inappropriate ioctl for device. ",
      "Cannot open SCSI driver!",
      "For possible targets try 'wodim --devices' or 'wodim -scanbus'.",
      "For possible transport specifiers try 'wodim dev=help'.",
      "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from",
      "the wodim documentation.",
      "",
  };
  DiscInfo info;
  CdrecordParser parser(&info);
  for (const std::string& line : lines) {
    EXPECT_EQ(CdrecordParser::kGoOn, parser.parseLine(line.c_str())) << line;
    EXPECT_EQ(CdrecordParser::kOtherLine, parser.lineKind()) << line;
  }
  // -1 stands for no failed command, as 0 would name TEST UNIT READY.
  EXPECT_EQ(-1, parser.firstFailedCommand());
  EXPECT_FALSE(parser.unitReady());
  // No answer from a drive is not taken as an absent medium; that needs a sense code after a CDB
  // line.
  EXPECT_FALSE(parser.mediumAbsent());
  EXPECT_EQ(nullptr, parser.errorText());
  EXPECT_EQ(0, info.blocksTotal);
  // -2 means that no index was read. It differs from -1, which the tool itself can print.
  EXPECT_EQ(-2, info.manufacturerIndex);
  EXPECT_EQ(1, info.writeSpeed);
}

TEST(CdrdaoParser, TrackListAndProgress) {
  DiscInfo info;
  CdrdaoParser parser(&info);
  parser.parseLine("Track   Mode    Flags  Start                Length");
  // The heading names tracks but is no track row, so the flag stays at its initial 0.
  EXPECT_EQ(0, info.firstTrackIsData);
  parser.parseLine(" 1     DATA    4      00:00:00(     0)     05:00:00( 22500)");
  EXPECT_EQ(1, info.firstTrackIsData);
  parser.parseLine("Wrote 12 of 44 MB (Buffer 98%).");
  EXPECT_EQ(CdrdaoParser::kProgressLine, parser.lineKind());
  EXPECT_EQ(12, parser.written());
  EXPECT_EQ(44, parser.total());
  EXPECT_EQ(98, parser.buffer());
  parser.parseLine("Wrote 13 of 44 MB (Buffers  91%  99%).");
  EXPECT_EQ(13, parser.written());
  // With two buffer figures the first one is taken, 91 and not 99.
  EXPECT_EQ(91, parser.buffer());
  parser.parseLine("Wrote 14 of 44 MB.");
  EXPECT_EQ(CdrdaoParser::kProgressLine, parser.lineKind());
  // Without a buffer figure the value is 100 and not the 91 of the line before, as with the fifo
  // of CdrecordParser.
  EXPECT_EQ(100, parser.buffer());
  parser.parseLine("Copying audio tracks 2-3: start 05:00:00, length 10:00:00 to \"x\"...");
  EXPECT_EQ(CdrdaoParser::kOtherLine, parser.lineKind());

  // A new record, because the flag in the first one is already 1 and would hide a wrong result
  // here.
  DiscInfo audio;
  CdrdaoParser audioParser(&audio);
  audioParser.parseLine(" 1     AUDIO   0      00:00:00(     0)     03:00:00( 13500)");
  audioParser.parseLine(" 2     DATA    4      03:00:00( 13500)     05:00:00( 22500)");
  // Only track 1 decides: the DATA row of track 2 must not turn the flag on for a disc that starts
  // with audio.
  EXPECT_EQ(0, audio.firstTrackIsData);
}

}  // namespace
}  // namespace vel
