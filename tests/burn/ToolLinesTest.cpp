// The line parsers of the image maker, growisofs and dvd+rw-format, from
// tables of lines captured from the real genisoimage 1.1.11, the real
// growisofs 7.1 of Debian and the project's emulator, and the forms the
// design names.
#include <gtest/gtest.h>

#include <string>

#include "burn/DVDWriter.h"
#include "burn/ImageMaker.h"

namespace vel {
namespace {

// A figure that a line does not carry stays at -1, so each row also checks that its line sets
// nothing else. The kilobytes are worked out from the extent count at 2 KB an extent, not read
// from the rounded size in brackets: 14826 extents give 29652, while the text says 28 MB. A count
// too large for the field, as in the last row, is dropped like a missing one and leaves both
// extents and kilobytes at -1.
TEST(MkisofsLines, FiguresFromCapturedGenisoimageOutput) {
  struct Case {
    const char* line;
    int scheduled;
    int written;
    long kiloBytes;
    double percent;
  } cases[] = {
      {"Total extents scheduled to be written = 14825", 14825, -1, -1, -1},
      {"  3.42% done, estimate finish Mon Dec 21 01:57:09 2026", -1, -1, -1, 3.42},
      {" 45.67% done, estimate finish Mon Dec 21 01:57:09 2026", -1, -1, -1, 45.67},
      {"100.00% done, estimate finish Mon Dec 21 01:57:09 2026", -1, -1, -1, 100.0},
      {"14826 extents written (28 MB)", -1, 14826, 29652, -1},
      {"12345 extents written (24 MB)", -1, 12345, 24690, -1},
      // The size printed by -print-size: a lone number sends nothing.
      {"14825", -1, -1, -1, -1},
      {"Scanning ./docs", -1, -1, -1, -1},
      {"Done with: The File(s)                             Block(s)    14650", -1, -1, -1, -1},
      {"Path table size(bytes): 20", -1, -1, -1, -1},
      {"Max brk space used 0", -1, -1, -1, -1},
      {"genisoimage 1.1.11 (Linux)", -1, -1, -1, -1},
      {"", -1, -1, -1, -1},
      {"99999999999999999999 extents written", -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    MkisofsLine parsed = parseMkisofsLine(c.line);
    EXPECT_EQ(parsed.scheduledExtents, c.scheduled) << c.line;
    EXPECT_EQ(parsed.extentsWritten, c.written) << c.line;
    EXPECT_EQ(parsed.kiloBytes, c.kiloBytes) << c.line;
    EXPECT_DOUBLE_EQ(parsed.percent, c.percent) << c.line;
  }
}

// The three floppy sizes (1200, 1440 and 2880 KB) give nullptr, which means no option at all,
// since floppy emulation is what mkisofs does by default. Other sizes depend on a bound of 10 MB:
// 10485759 bytes is still written without emulation, 10485760 is taken as a hard disk. The size -1
// also ends at no emulation.
TEST(MkisofsLines, BootImageEmulationBySize) {
  struct Case {
    long long size;
    const char* option;
  } cases[] = {{1228800, nullptr},        {1474560, nullptr},         {2949120, nullptr},
               {5 << 20, "-no-emul-boot"}, {10485759, "-no-emul-boot"}, {10485760, "-hard-disk-boot"},
               {2048, "-no-emul-boot"},    {-1, "-no-emul-boot"}};
  for (const Case& c : cases) {
    const char* option = bootEmulationOption(c.size);
    // A null option is turned into a word before the comparison: a std::string must not be built
    // from a null pointer, and comparing the bare pointers would compare addresses, not text.
    EXPECT_EQ(std::string(option != nullptr ? option : "(none)"), std::string(c.option != nullptr ? c.option : "(none)"))
        << c.size;
  }
}

// The text decides the kind, not the leading mark alone: lines that begin with ":-(" come out as
// kCannotOpen, kNoRoom or kOther. An "Executing" line counts as multi-session only with its -C
// pair, whatever program path stands before it. A progress line with a total of 0 is kOther, so no
// percentage is ever asked of it.
TEST(GrowisofsLines, KindsFromRealAndEmulatedOutput) {
  using K = GrowisofsLine;
  // done and total change their unit with the kind: bytes for kProgress, but free blocks and
  // wanted blocks for kNoRoom. start and next are the two numbers after -C.
  struct Case {
    const char* line;
    GrowisofsLine::Kind kind;
    int start;
    int next;
    long long done;
    long long total;
  } cases[] = {
      // Debian's growisofs names genisoimage, the emulator mkisofs; with
      // MKISOFS set any path can stand there.
      {"Executing 'genisoimage -C 16,1728 -M /dev/fd/3 -R . | builtin_dd of=/dev/sr0 obs=32k seek=108'",
       K::kMultiSession, 16, 1728, 0, 0},
      {"Executing 'mkisofs -C 0,1728 -M /dev/scd0 -R . | builtin_dd of=/dev/scd0 obs=32k seek=108'",
       K::kMultiSession, 0, 1728, 0, 0},
      {"Executing '/usr/local/bin/mkisofs -C 23,45 -M /dev/scd0 .'", K::kMultiSession, 23, 45, 0, 0},
      {"Executing 'genisoimage -R . | builtin_dd of=/tmp/dvd.img obs=32k seek=0'", K::kOther, 0, 0, 0, 0},
      {"Executing 'builtin_dd if=/tmp/g.iso of=/dev/scd0 obs=32k seek=0'", K::kOther, 0, 0, 0, 0},
      {"   1048576/30363648 ( 3.5%) @16.0x, remaining 0:00 RBU 100.0% UBU  99.8%", K::kProgress, 0, 0, 1048576,
       30363648},
      {"1073741824/2147483648 (50.0%) @4.0x, remaining 5:00", K::kProgress, 0, 0, 1073741824, 2147483648LL},
      {"0/0 (0.0%)", K::kOther, 0, 0, 0, 0},
      {":-( unable to open64(\"/dev/nonexistent\",O_RDONLY): No such file or directory", K::kCannotOpen, 0, 0, 0, 0},
      {":-( unable to open64(\"/dev/scd0\",O_RDONLY): Permission denied", K::kCannotOpen, 0, 0, 0, 0},
      {":-( unable to pread64(2) primary volume descriptor: Input/output error", K::kOther, 0, 0, 0, 0},
      {":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]: Write error", K::kSenseError, 0, 0, 0, 0},
      {":-[ LBA=1a40h failed with SK=3h/ASC=0Ch/ACQ=00h]: Write error", K::kSenseError, 0, 0, 0, 0},
      {":-[ WRITE@LBA=1a40h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", K::kSenseError, 0, 0, 0, 0},
      {":-[ PERFORM OPC failed with SK=3h/ASC=73h/ACQ=03h]: Input/output error", K::kSenseError, 0, 0, 0, 0},
      {":-( /dev/scd0: no previous session found, use -Z", K::kOther, 0, 0, 0, 0},
      // The room left: the free blocks and the blocks to be written, in 64
      // bits (a 50 GB disc and more).
      {":-( /dev/sr0: 12219392 blocks are free, 13000000 to be written!", K::kNoRoom, 0, 0, 12219392, 13000000},
      {":-( /dev/scd0: 24438784 blocks are free, 4294967296 to be written!", K::kNoRoom, 0, 0, 24438784,
       4294967296LL},
      {"25025314816/50050629632 (50.0%) @6.0x, remaining 9:00 RBU  91.5% UBU 100.0%", K::kProgress, 0, 0,
       25025314816LL, 50050629632LL},
      {"/dev/scd0: flushing cache", K::kOther, 0, 0, 0, 0},
      {"", K::kOther, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    GrowisofsLine parsed = parseGrowisofsLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    // The figures are compared just for the kinds that give them a meaning; the zeros in the other
    // rows are fillers and are not checked.
    if (c.kind == K::kMultiSession) {
      EXPECT_EQ(parsed.sessionStart, c.start) << c.line;
      EXPECT_EQ(parsed.sessionNext, c.next) << c.line;
    }
    if (c.kind == K::kProgress || c.kind == K::kNoRoom) {
      EXPECT_EQ(parsed.done, c.done) << c.line;
      EXPECT_EQ(parsed.total, c.total) << c.line;
    }
  }
}

// The sample has different values for RBU (91.5) and UBU (99.8), so taking the wrong one would
// show. Without an RBU figure the result is -1, which cannot be confused with an empty buffer at
// 0.
TEST(GrowisofsLines, RingBufferFill) {
  EXPECT_DOUBLE_EQ(parseGrowisofsLine("   1048576/30363648 ( 3.5%) @16.0x, remaining 0:00 RBU  91.5% UBU  99.8%")
                       .ringBuffer,
                   91.5);
  EXPECT_DOUBLE_EQ(parseGrowisofsLine("1073741824/2147483648 (50.0%) @4.0x, remaining 5:00").ringBuffer, -1);
}

// The result is a whole percent, rounded down: 1048576 of 30363648 is 3.45 and gives 3. The larger
// pairs do not fit in 32 bits, neither as they stand nor multiplied by 100.
TEST(GrowisofsLines, PercentOfBytesInSixtyFourBits) {
  EXPECT_EQ(bytesPercent(1073741824LL, 2147483648LL), 50);
  EXPECT_EQ(bytesPercent(4700000000LL, 4700000000LL), 100);
  EXPECT_EQ(bytesPercent(1048576, 30363648), 3);
  EXPECT_EQ(bytesPercent(5, 100), 0);  // below one kilobyte of total
}

// Lines without a formatting percentage give -1, even when they start with the same "* " and hold
// other decimals such as 4.7 or 7.1. The two escaped bytes in the last line are the UTF-8 form of
// the plus-minus sign.
TEST(FormatLines, PercentFromTheFormattingLines) {
  EXPECT_DOUBLE_EQ(parseFormatLine("* formatting 5.0%"), 5.0);
  EXPECT_DOUBLE_EQ(parseFormatLine("* formatting 100.0%"), 100.0);
  EXPECT_DOUBLE_EQ(parseFormatLine("* 4.7GB DVD+RW media detected."), -1);
  EXPECT_DOUBLE_EQ(parseFormatLine("* BD/DVD\xc2\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1."), -1);
}

}  // namespace
}  // namespace vel
