// The drive emulator, run as the real programs: the lines the burning engine
// scans, real ISO images on the emulated media, faults on request.
#include <gtest/gtest.h>

#include <cstdio>

#include "CdrecordEmulator.h"
#include "DriveState.h"
#include "ToolRunner.h"

using vel::testing::countLines;
using vel::testing::lineWith;
using vel::testing::ToolRunner;

namespace {

// Two directories of files; the data session scripts below burn them.
class EmulatorTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each TEST_F and calls this first, so every such test
  // starts with its own runner and these source files, with nothing left over from an earlier
  // burn.
  void SetUp() override {
    runner.file("one/a.txt", "first file\n");
    // The file is 300003 bytes: 146 full blocks of 2048 plus 995 bytes. Its end lies inside a
    // block, so a read-back that is cut short or padded to a block boundary differs from the
    // source.
    runner.file("one/sub/b.bin", std::string(300000, 'b') + "end");
    runner.file("two/c.txt", "second session\n");
  }

  // Burns directory `dir` on the fly into drive 0, as the burn flow does.
  vel::testing::RunResult burn(const std::string& dir, const std::string& options) {
    // A blank disc answers "0,0" to -msinfo and gets a plain image. With other answers, -C and -M
    // make mkisofs build the new session on top of the one already on drive 0, so the older files
    // stay visible. The image is made twice: first only for its size in blocks, which cdrecord
    // needs as tsize because a pipe has no length, then for the data. `options` is pasted
    // unquoted, so it may hold several words or none.
    return runner.script(
        "ms=$(cdrecord-dummy dev=0,0,0 -msinfo)\n"
        "case $ms in 0,0) prev=\"\";; *) prev=\"-C $ms -M 0,0,0\";; esac\n"
        "ext=$(mkisofs-dummy -quiet -R $prev -print-size " + dir + ")\n"
        "mkisofs-dummy -quiet -R $prev " + dir + " | cdrecord-dummy dev=0,0,0 gracetime=2 " + options +
        " speed=8 -v tsize=${ext}s -waiti -data -");
  }

  // Holds the directory the scripts work in and the state of the emulated drives, so what one
  // script() call does to a drive is seen by the next call on the same runner.
  ToolRunner runner;
};

// Sizes use different units: tsize comes back in bytes, so "300s" gives 300 * 2048 = 614400, while
// padsize stays in sectors, so "212s" gives 212. A tsize that was not given is -1, a missing
// padsize is 0.
TEST(CdrecordArgs, TracksAndOptions) {
  struct Case {
    std::vector<std::string> args;
    size_t tracks;
    bool audio, multi, dummy;
    int64_t tsize, padsize;
  } cases[] = {
      {{"dev=0,0,0", "-multi", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}, 1, false,
       true, false, 300 * 2048, 212},
      {{"dev=0,0,0", "-dummy", "-v", "-pad", "-dao", "/t/1.wav", "/t/2.wav"}, 2, true, false, true, -1, 0},
      {{"dev=0,0,0", "-v", "-data", "/spool/cdimage0.iso"}, 1, false, false, false, -1, 0},
  };
  for (const Case& c : cases) {
    vel::emu::CdrecordArgs a = vel::emu::parseCdrecordArgs(c.args);
    // The last argument names the case in a failure message; it differs in all three cases.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ("", a.error);
    // Must stop the test on a mismatch, because the checks below read tracks[0].
    ASSERT_EQ(c.tracks, a.tracks.size());
    EXPECT_EQ(c.audio, a.tracks[0].audio);
    EXPECT_EQ(c.multi, a.multi);
    EXPECT_EQ(c.dummy, a.dummy);
    EXPECT_EQ(c.tsize, a.tracks[0].tsize);
    EXPECT_EQ(c.padsize, a.tracks[0].padsize);
  }
  // A refused command line is reported through `error`: here an unknown option, then a size whose
  // suffix is not a known unit.
  EXPECT_NE("", vel::emu::parseCdrecordArgs({"-bogus"}).error);
  EXPECT_NE("", vel::emu::parseCdrecordArgs({"tsize=12x", "-"}).error);
}

TEST(DriveState, CapacitiesAndDeviceNames) {
  // Capacities are counted in blocks of 2048 bytes: 700M is 700 * 1024 * 1024 / 2048 = 358400, and
  // 80min is 80 * 60 * 75 = 360000 at 75 blocks a second. A bare number is taken as blocks
  // already, and text that is no valid capacity gives -1.
  EXPECT_EQ(358400, vel::emu::parseCapacity("700M"));
  EXPECT_EQ(360000, vel::emu::parseCapacity("80min"));
  EXPECT_EQ(12345, vel::emu::parseCapacity("12345"));
  EXPECT_EQ(-1, vel::emu::parseCapacity("12 parsecs"));
  EXPECT_EQ(-1, vel::emu::parseCapacity("-5"));
  ToolRunner runner;
  // The drive state has to exist before names are resolved against it.
  vel::emu::State::ensure(runner.state());
  // The bus address, with or without a transport prefix, both device file names and the bare index
  // all lead to drive 1.
  for (const char* name : {"0,1,0", "ATA:0,1,0", "/dev/scd1", "/dev/sr1", "1"})
    EXPECT_EQ(1, vel::emu::State::resolve(runner.state(), name)) << name;
  // A name must match as a whole: a missing unit number, an empty name or a trailing character as
  // in "0,1,0x" gives -1, not a nearby drive.
  for (const char* name : {"0,7,0", "1,1,0", "/dev/scd", "/dev/hda", "", "0,1,0x"})
    EXPECT_EQ(-1, vel::emu::State::resolve(runner.state(), name)) << name;
}

// What the tool detection reads: bus scan, inquiry, version and help.
TEST_F(EmulatorTest, BusScanInquiryVersionAndHelp) {
  auto scan = runner.script("cdrecord-dummy -scanbus");
  ASSERT_EQ(0, scan.status);
  std::vector<std::string> products;
  for (const char* spec : {"0,0,0", "0,1,0"}) {
    // The tab in front ties the match to the address column of the scan.
    std::string line = lineWith(scan.output, std::string("\t") + spec);
    ASSERT_NE(std::string::npos, line.find("CD-ROM")) << line;
    size_t quote = 0;
    // The quotes open the vendor, close the vendor and open the product, so after three rounds
    // `quote` is the first character of the 16-character product field.
    for (int i = 0; i < 3; ++i) quote = line.find('\'', quote) + 1;
    products.push_back(line.substr(quote, 16));
  }
  // The keywords "CD-R" and "CDR" are also the beginnings of "CD-ROM" and "CDROM", so a plain
  // reader would match them. The two exclusions at the end keep it from counting as a writer.
  auto isWriter = [](const std::string& p) {
    bool keyword = false;
    for (const char* k : {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"})
      keyword = keyword || p.find(k) != std::string::npos;
    return keyword && p.find("CDROM") == std::string::npos && p.find("CD-ROM") == std::string::npos;
  };
  EXPECT_TRUE(isWriter(products[0])) << products[0];
  EXPECT_FALSE(isWriter(products[1])) << products[1];

  auto inq = runner.script("cdrecord-dummy dev=0,0,0 -inq");
  ASSERT_EQ(0, inq.status);
  std::string description;
  char word[256], value[256];
  size_t pos = 0;
  while (pos < inq.output.size()) {
    size_t end = inq.output.find('\n', pos);
    std::string line = inq.output.substr(pos, end - pos);
    pos = end + 1;
    // A blank in the format matches any run of blanks, so the padding before the colon does not
    // matter. The value ends at the first blank, which drops the padding inside the quotes. The
    // limit of 255 leaves room for the terminating zero in the 256-byte arrays.
    if (sscanf(line.c_str(), "%255s : '%255s", word, value) == 2 &&
        (std::string(word) == "Vendor_info" || std::string(word) == "Identifikation" || std::string(word) == "Revision"))
      description += std::string(value) + " ";
  }
  // A value that fills its field keeps its closing quote; the description
  // then drops the quote and the blank.
  if (description.size() >= 2 && description.compare(description.size() - 2, 2, "' ") == 0)
    description.resize(description.size() - 2);
  // "1.00" fills its field, so it was read as "1.00'" and became "1.00' " with the separator; the
  // trimming above took those last two characters off.
  EXPECT_EQ("VELEMU DVD+RW-EMULATOR 1.00", description);

  auto version = runner.script("cdrecord-dummy -version");
  char first[128], second[128];
  ASSERT_EQ(2, sscanf(version.output.c_str(), "%127s %127s", first, second));
  EXPECT_EQ(0, version.status);
  EXPECT_NE("", lineWith(runner.script("cdrecord-dummy -help").output, "gracetime=#"));
  EXPECT_EQ(0, runner.script("mkisofs-dummy -version").status);
  int major = 0, minor = 0;
  // sscanf compares the literal text on the way to the numbers, so a result of 2 also proves that
  // the wording in front of the version is exact.
  EXPECT_EQ(2, sscanf(runner.script("growisofs-dummy --version").output.c_str(), "* growisofs by <appro@fy.chalmers.se>, version %d.%d", &major, &minor));
}

// TEST UNIT READY as the disc check reads it from "-inq -V".
TEST_F(EmulatorTest, UnitReadyStates) {
  struct Case {
    const char* setup;
    int code, qual;  // 0, 0: ready
  } cases[] = {
      {"true", 0, 0},
      {"Velemu open 0", 0x3A, 0x02},
      {"Velemu eject 0 && Velemu close 0", 0x3A, 0x01},
      {"Velemu fault 0 nomedium", 0x3A, 0x01},
      {"Velemu fault 0 becomingready", 0x04, 0x01},
  };
  for (const Case& c : cases) {
    // A runner for each case keeps an open tray or a fault that was set from reaching the next
    // case.
    ToolRunner fresh;
    ASSERT_EQ(0, fresh.script(c.setup).status) << c.setup;
    auto out = fresh.script("cdrecord-dummy dev=0,0,0 -inq -V");
    // A drive that is not ready still counts as a successful inquiry; the state is told by the
    // sense line, not by the exit status.
    EXPECT_EQ(0, out.status);
    std::string sense = lineWith(out.output, "Sense Code:");
    int code = 0, qual = 0;
    // A ready drive prints no sense line, so both numbers stay 0 and match the first case.
    if (!sense.empty()) {
      ASSERT_EQ(2, sscanf(sense.c_str(), "Sense Code: %x Qual %x", &code, &qual));
    }
    EXPECT_EQ(c.code, code) << c.setup;
    EXPECT_EQ(c.qual, qual) << c.setup;
    // Operation code 00 is TEST UNIT READY. The line must appear in the ready case too, where it
    // is the one sign that the command was sent.
    EXPECT_NE("", lineWith(out.output, "CDB:  00")) << c.setup;
  }
  // A counted fault: becoming ready twice, then ready.
  runner.script("Velemu fault 0 becomingready=2");
  // Each query uses up one of the two counted answers, so an extra query before or inside this
  // loop would make the checks fail.
  for (int i = 0; i < 2; ++i)
    EXPECT_NE("", lineWith(runner.script("cdrecord-dummy dev=0,0,0 -inq -V").output, "Qual 0x01 (logical unit"));
  EXPECT_EQ("", lineWith(runner.script("cdrecord-dummy dev=0,0,0 -inq -V").output, "Sense Code"));
}

// Acceptance: two sessions on the fly, ejected to the output folder, read
// back with isoinfo byte for byte.
TEST_F(EmulatorTest, MultiSessionDiscReadsBackWithIsoinfo) {
  // -multi leaves the disc open, which the second burn below depends on.
  auto first = burn("one", "-multi");
  ASSERT_EQ(0, first.status) << first.output;
  int total, current, remaining;
  ASSERT_EQ(3, sscanf(lineWith(first.output, "Blocks total").c_str(),
                      "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total, &current, &remaining));
  EXPECT_EQ(359849, total);
  EXPECT_EQ(total, current);
  EXPECT_NE("", lineWith(first.output, "Current Secsize: 2048"));
  EXPECT_NE("", lineWith(first.output, "multi session"));
  EXPECT_NE("", lineWith(first.output, "Last chance to quit"));
  EXPECT_NE("", lineWith(first.output, "Fixating..."));
  int track, written, size;
  ASSERT_EQ(3, sscanf(lineWith(first.output, "MB written").c_str(), "Track %d: %d of %d MB written", &track, &written, &size));

  auto msinfo = runner.script("cdrecord-dummy dev=0,0,0 -msinfo");
  int start = -1, next = -1;
  // The answer is the start of the last session and the address where the next one can begin;
  // burn() hands the same pair to mkisofs as -C.
  ASSERT_EQ(2, sscanf(msinfo.output.c_str(), "%d,%d", &start, &next));
  EXPECT_EQ(0, start);
  // The files of "one" need only 148 blocks, so an address beyond 11400 shows that closing a
  // session takes up room of its own on a CD.
  EXPECT_GT(next, 11400);

  // Without -multi this session closes the disc, hence "single session" in the output although it
  // is the second one.
  auto second = burn("two", "");
  ASSERT_EQ(0, second.status) << second.output;
  EXPECT_NE("", lineWith(second.output, "single session"));
  // cdrecord lists the lead-out as a "track:" line as well, so one line is taken off to leave the
  // two data tracks.
  EXPECT_EQ(2, countLines(runner.script("cdrecord-dummy dev=0,0,0 -toc").output, "track:") - 1);

  // With autoload on, the ejected disc goes to the output folder as disc001 and the drive gets a
  // blank for the next job.
  auto eject = runner.script("Velemu autoload 0 on && cdrecord-dummy dev=0,0,0 -eject && Velemu discs");
  ASSERT_EQ(0, eject.status) << eject.output;
  std::string iso = runner.state() + "/output/disc001/disc.iso";
  auto files = runner.run({"isoinfo", "-R", "-f", "-i", iso});
  // The listing must hold files of both sessions, which proves that the second directory tree took
  // over the first.
  for (const char* f : {"/a.txt", "/sub/b.bin", "/c.txt"}) EXPECT_NE("", lineWith(files.output, f)) << files.output;
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print 300 KB of file content.
  EXPECT_TRUE(ToolRunner::read(runner.dir() + "/one/sub/b.bin") ==
              runner.run({"isoinfo", "-R", "-i", iso, "-x", "/sub/b.bin"}).output);
  EXPECT_EQ(ToolRunner::read(runner.dir() + "/two/c.txt"), runner.run({"isoinfo", "-R", "-i", iso, "-x", "/c.txt"}).output);
  // The written disc stays on the tray until the next job: closing the
  // tray (as a verify does) brings it back, a second eject adds no copy.
  auto reload = runner.script("cdrecord-dummy dev=0,0,0 -load && cdrecord-dummy dev=0,0,0 -toc");
  EXPECT_EQ(2, countLines(reload.output, "track:") - 1) << reload.output;
  runner.script("cdrecord-dummy dev=0,0,0 -eject");
  EXPECT_EQ(std::string::npos, runner.script("Velemu discs").output.find("disc002"));
  // The next job finds a fresh blank.
  EXPECT_EQ("0,0\n", runner.script("cdrecord-dummy dev=0,0,0 -msinfo").output);
}

TEST_F(EmulatorTest, LaserOffAndDryRunChangeNothing) {
  // "0,0" after a burn that reported success means that the simulated write left the disc blank.
  ASSERT_EQ(0, burn("one", "-dummy -multi").status);
  EXPECT_EQ("0,0\n", runner.script("cdrecord-dummy dev=0,0,0 -msinfo").output);
  runner.script("Velemu insert 0 dvd+rw");
  auto dry = runner.script("growisofs-dummy -Z /dev/scd0 -dry-run -R one");
  EXPECT_EQ(0, dry.status);
  EXPECT_NE("", lineWith(runner.script("Velemu show 0").output, "blank"));
}

TEST_F(EmulatorTest, AudioTracksKeepTheirOrder) {
  // The length of 44 is needed because the header contains zero bytes; without it the string would
  // end at the first one.
  std::string header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0data\0\0\0\0", 44);
  // An audio sector holds 2352 bytes, so this track is 300 sectors long and the second must start
  // at block 300, as checked in the -toc output. The different fill bytes would reveal swapped
  // tracks.
  runner.file("t1.wav", header + std::string(2352 * 300, '\x11'));
  runner.file("t2.wav", header + std::string(2352 * 200, '\x22'));
  auto out = runner.script("cdrecord-dummy dev=0,0,0 -v -pad -dao t1.wav t2.wav && cdrecord-dummy dev=0,0,0 -toc");
  ASSERT_EQ(0, out.status) << out.output;
  EXPECT_NE("", lineWith(out.output, "Track 01: audio"));
  EXPECT_NE("", lineWith(out.output, "Track 02: audio"));
  EXPECT_NE("", lineWith(out.output, "track:   2 lba:       300"));
  runner.script("Velemu eject 0");
  std::string wav = ToolRunner::read(runner.state() + "/output/disc001/track02.wav");
  // The size is checked first, so substr(44) is not reached for a file shorter than the header,
  // where it would throw.
  EXPECT_TRUE(wav.size() == 44 + 2352 * 200 && wav.substr(44) == std::string(2352 * 200, '\x22')) << wav.size();
}

TEST_F(EmulatorTest, BlankingErasesRewritableOnly) {
  // The CD-R is written first, so the refusal below concerns a disc with data on it.
  ASSERT_EQ(0, burn("one", "").status);
  auto cdr = runner.script("cdrecord-dummy dev=0,0,0 blank=fast speed=4 -v");
  EXPECT_EQ(255, cdr.status);
  EXPECT_NE("", lineWith(cdr.output, "Sense Code: 0x30"));
  runner.script("Velemu insert 0 cd-rw");
  ASSERT_EQ(0, burn("one", "").status);
  EXPECT_NE("", lineWith(runner.script("cdrecord-dummy dev=0,0,0 -atip").output, "Is erasable"));
  ASSERT_EQ(0, runner.script("cdrecord-dummy dev=0,0,0 blank=all").status);
  EXPECT_NE(0, runner.script("cdrecord-dummy dev=0,0,0 -toc").status);  // blank: no TOC
}

TEST_F(EmulatorTest, FaultSwitches) {
  auto failing = runner.script("Velemu fault 0 writefail=0 && dd if=/dev/zero bs=1M count=3 2>/dev/null | "
                            "cdrecord-dummy dev=0,0,0 -v tsize=3m -data -");
  EXPECT_NE(0, failing.status);
  EXPECT_NE("", lineWith(failing.output, "Sense Code: 0x0C Qual 0x00 (write error)"));

  // Faults stay set until they are cleared, so each part of this test clears the one before it
  // sets up its own.
  runner.script("Velemu fault 0 clear && Velemu fault 0 noroom");
  auto noroom = burn("one", "-multi");
  int total, current, remaining;
  ASSERT_EQ(3, sscanf(lineWith(noroom.output, "Blocks total").c_str(),
                      "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total, &current, &remaining));
  EXPECT_LE(remaining, 11249);

  // 100 blocks are fewer than the 148 that the files alone need.
  runner.script("Velemu fault 0 clear && Velemu insert 0 cd-r 100");
  auto nofit = burn("one", "");
  EXPECT_NE("", lineWith(nofit.output, "may not fit on current disk"));
  EXPECT_NE(0, nofit.status);

  runner.script("Velemu fault 0 hang=growisofs && Velemu insert 0 dvd+rw");
  // timeout ends the hanging program after one second and exits with 124 itself. The empty output
  // shows that the program hangs before it prints anything.
  auto hang = runner.script("timeout 1 growisofs-dummy -Z /dev/scd0 -R one");
  EXPECT_EQ(124, hang.status);
  EXPECT_EQ("", hang.output);

  runner.script("Velemu fault 0 clear && Velemu fault 0 noopen");
  auto noopen = runner.script("growisofs-dummy -Z /dev/scd0 -R one");
  // Position 0 means that the message is the very first output, not merely somewhere in it.
  EXPECT_EQ(0u, noopen.output.find(":-( unable to open64("));
  EXPECT_NE(0, noopen.status);
}

TEST_F(EmulatorTest, DvdWriteFormatAndAppend) {
  runner.script("Velemu insert 0 dvd+rw");
  auto format = runner.script("dvd+rw-format-dummy /dev/scd0");
  EXPECT_EQ(0, format.status);
  float percent = 0;
  EXPECT_EQ(1, sscanf(lineWith(format.output, "* formatting 100").c_str(), "* formatting %f", &percent));
  EXPECT_NE(0, runner.script("growisofs-dummy -M /dev/scd0 -R one").status);  // blank: only -Z works
  auto first = runner.script("growisofs-dummy -Z /dev/scd0 -R one");
  ASSERT_EQ(0, first.status) << first.output;
  long long done = 0, totalBytes = 0;
  EXPECT_EQ(2, sscanf(lineWith(first.output, "(100.0%)").c_str(), "%lld/%lld", &done, &totalBytes));
  EXPECT_EQ(done, totalBytes);
  auto second = runner.script("growisofs-dummy -M /dev/scd0 -R two");
  ASSERT_EQ(0, second.status) << second.output;
  int a = -1, b = -1;
  EXPECT_EQ(2, sscanf(lineWith(second.output, "Executing").c_str(), "Executing 'mkisofs -C %d,%d", &a, &b));
  // The next session starts at a multiple of 16 blocks: adding 15 and clearing the low four bits
  // rounds up, so 324 blocks give 339 & ~15 = 336, while a size that is already a multiple stays
  // as it is.
  EXPECT_EQ((totalBytes / 2048 + 15) & ~15, b);
  runner.script("Velemu image 0 dvd.iso");
  auto files = runner.script("isoinfo -R -f -i dvd.iso");
  EXPECT_NE("", lineWith(files.output, "/a.txt"));
  EXPECT_NE("", lineWith(files.output, "/c.txt"));
}

TEST_F(EmulatorTest, CopiesReadTheReadersMedium) {
  // Drive 1 plays the reader: it holds the master image that both copies below take as their
  // source.
  ASSERT_EQ(0, runner.script("genisoimage -quiet -R -o master.iso one && Velemu insert 1 iso master.iso").status);
  auto cdrdao = runner.script("cdrdao-dummy copy -n --on-the-fly --source-driver generic-mmc-raw --driver generic-mmc "
                           "--speed 8 -v 2 --source-device 0,1,0 --device /dev/scd0");
  ASSERT_EQ(0, cdrdao.status) << cdrdao.output;
  int number = 0, flags = 0;
  EXPECT_EQ(2, sscanf(lineWith(cdrdao.output, " DATA ").c_str(), "%d DATA %d", &number, &flags));
  EXPECT_EQ(1, number);
  int wrote = -1, of = -1;
  EXPECT_EQ(2, sscanf(lineWith(cdrdao.output, "Wrote ").c_str(), "Wrote %d of %d MB", &wrote, &of));
  EXPECT_EQ(0, runner.script("Velverify-dummy /dev/scd1 /dev/scd0").status);

  // The first copy has used the disc in drive 0, so the second needs a new one.
  runner.script("Velemu insert 0 cd-r");
  // A device has no file length to go by, so -isosize takes the track's size from the ISO file
  // system on it.
  auto isosize = runner.script("cdrecord-dummy dev=0,0,0 -v -isosize /dev/scd1");
  ASSERT_EQ(0, isosize.status) << isosize.output;
  EXPECT_EQ(0, runner.script("Velverify-dummy one /dev/scd0").status);
}

}  // namespace

namespace {

// What growisofs-dummy and dvd+rw-format-dummy print (and exit with) for
// the DVD-R, DVD-RW, BD-R and BD-RE media, step by step on one drive:
// each step's command after its emulator setup, a line its output must
// hold, and its exit status.
TEST_F(EmulatorTest, DvdAndBdMediaToolTexts) {
  // The steps form chains on drive 0, and their order matters: a step without an insert works on
  // the medium as the previous steps left it. For example, -dvd-compat closes the BD-R, which is
  // why the next -M is refused, and -blank turns the DVD-RW sequential before it is formatted
  // again.
  struct Step {
    const char* command;
    const char* line;
    int status;
  } steps[] = {
      {"Velemu insert 0 bd-r && growisofs-dummy -Z /dev/scd0 -R one",
       ":-( /dev/scd0: media is not recognized as recordable DVD: 41", 1},
      {"Velemu writes 0 bd && growisofs-dummy -Z /dev/scd0 -R one",
       "/dev/scd0: pre-formatting blank BD-R for 24.8GB...", 0},
      {"growisofs-dummy -M /dev/scd0 -dvd-compat -R two", "/dev/scd0: closing disc", 0},
      {"growisofs-dummy -M /dev/scd0 -R two", ":-( /dev/scd0: media is not appendable", 1},
      {"dvd+rw-format-dummy /dev/scd0", "- BD-R can be pre-formatted only once", 1},
      {"Velemu insert 0 bd-re-dl && dvd+rw-format-dummy /dev/scd0", "* 50.1GB BD media detected.", 0},
      {"Velemu insert 0 bd-re && growisofs-dummy -Z /dev/scd0 -R one",
       "/dev/scd0: pre-formatting blank BD-RE for 24.8GB...", 0},
      {"growisofs-dummy -M /dev/scd0 -R two", "/dev/scd0: writing lead-out", 0},
      {"Velemu insert 0 dvd-r && growisofs-dummy -Z /dev/scd0 -dvd-compat -R one",
       "/dev/scd0: engaging DVD-R DAO upon user request...", 0},
      {"dvd+rw-format-dummy /dev/scd0", ":-( mounted media doesn't appear to be DVD\xc2\xb1RW, DVD-RAM or Blu-ray", 1},
      {"Velemu insert 0 dvd-rw && growisofs-dummy -Z /dev/scd0 -R one", "/dev/scd0: closing session", 0},
      {"growisofs-dummy -Z /dev/scd0 -R two", "/dev/scd0: \"Quick Grow\" session...", 0},
      {"dvd+rw-format-dummy -blank /dev/scd0", "* 4.7GB DVD-RW media in Sequential mode detected.", 0},
      {"dvd+rw-format-dummy /dev/scd0", "* formatting 100.0%", 0},
      {"dvd+rw-format-dummy /dev/scd0", "  -blank[=full] to change to Sequential mode.", 0},
      {"dvd+rw-format-dummy -blank=full /dev/scd0", "* 4.7GB DVD-RW media in Restricted Overwrite mode detected.",
       0},
      {"Velemu insert 0 dvd-r 100 && growisofs-dummy -Z /dev/scd0 -R one",
       ":-( /dev/scd0: 100 blocks are free, 324 to be written!", 1},
      {"Velemu insert 0 dvd+r-dl && Velemu show 0", "DVD+R, 4173824 blocks, blank", 0},
      {"Velemu insert 0 bd-r-dl && Velemu show 0", "BD-R, 24438784 blocks, blank", 0},
  };
  for (const Step& step : steps) {
    auto result = runner.script(step.command);
    SCOPED_TRACE(step.command);
    // The line may stand anywhere in the output. A failed check does not end the loop, so later
    // steps of the same chain can fail as a consequence.
    EXPECT_NE(result.output.find(step.line), std::string::npos) << result.output;
    EXPECT_EQ(result.status, step.status) << result.output;
  }
}

}  // namespace

// The image of a multi-session medium (the output folder's disc.iso and
// `Velemu image`) is read by xorriso, isoinfo and bsdtar alike, whatever
// the session count: its descriptors at block 16 span the whole volume.
TEST_F(EmulatorTest, MultiSessionImagesReadWithEveryReader) {
  runner.file("three/d.txt", "third session\n");
  // The two arrays run in parallel: files[i] is the file at the top of dirs[i], so session i must
  // add files[i] to the listing.
  const char* const dirs[] = {"one", "two", "three"};
  const char* const files[] = {"a.txt", "c.txt", "d.txt"};
  for (const char* medium : {"cd-r", "dvd+rw"}) {
    for (int sessions = 1; sessions <= 3; sessions++) {
      SCOPED_TRACE(std::string(medium) + ", " + std::to_string(sessions) + " session(s)");
      // Autoload is turned off first, so that the eject does not put a blank of its own choice
      // into the drive. The semicolons let the insert run even if a command before it fails.
      runner.script("Velemu autoload 0 off; Velemu eject 0; Velemu insert 0 " + std::string(medium));
      for (int s = 0; s < sessions; s++) {
        // -Z starts a new disc and -M appends to it, so only the first session may use -Z.
        std::string dvd =
            std::string("growisofs-dummy ") + (s == 0 ? "-Z" : "-M") + " /dev/scd0 -R " + dirs[s];
        // Only the chosen branch runs. On CD-R all sessions are burnt with -multi, the last
        // included, so the image is also taken from discs that are still open.
        auto written = std::string(medium) == "cd-r" ? burn(dirs[s], "-multi") : runner.script(dvd);
        ASSERT_EQ(0, written.status) << written.output;
      }
      ASSERT_EQ(0, runner.script("Velemu image 0 disc.iso").status);
      const std::string readers[] = {"xorriso -indev disc.iso -find / 2>/dev/null",
                                     "isoinfo -R -f -i disc.iso", "bsdtar tf disc.iso"};
      for (const std::string& reader : readers) {
        std::string listing = runner.script(reader).output;
        for (int s = 0; s < sessions; s++)
          EXPECT_NE(std::string::npos, listing.find(files[s])) << reader << listing;
      }
      // a.txt belongs to the first session, so with two or three sessions this reads old data
      // through the newest directory tree. cat runs only after xorriso succeeded, so an a.out left
      // by an earlier round cannot pass for a fresh one.
      EXPECT_EQ(
          "first file\n",
          runner.script("xorriso -osirrox on -indev disc.iso -extract /a.txt a.out >/dev/null 2>&1 && cat a.out")
              .output);
    }
  }
}
