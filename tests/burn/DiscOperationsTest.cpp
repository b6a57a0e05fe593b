// Blanking and copying on the build's drive emulator with a recording
// connection (FakeConnection): the client's lines, the statistics calls,
// the written medium, and the drives and queues free afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/Drives.h"
#include "core/WaitingQueue.h"
#include "burn/FakeConnection.h"
#include "burn/Reservation.h"
#include "burn/WriteProgress.h"
#include "config/ConfigItem.h"
#include "core/Exception.h"
#include "support/ErrorOf.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

using Lines = std::vector<std::string>;

// Matches a whole line, not a part of one. Lines from tagged() have lost their tag, while
// connection.lines still holds it, as in "OK cdrecord success".
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The configuration's choice of cdrdao for copies ("on"/"off").
void useCdrdao(const char* value) { config.item(config.findItem("cdrdao"))->setFromFile(value, -1); }

class DiscOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useEmulator(dir_ / "state");
    config.setActiveValue("verifyPath", (kVerifyBinDir + "/Velverify-dummy").c_str());
    useCdrdao("off");
    config.copySupport = true;
  }
  // The silence limit outlives the fixture, so it is put back here even when a test stops early at
  // a failed ASSERT.
  void TearDown() override { setToolSilenceSecondsForTesting(0); }

  // An ISO image of one 3 MB file (random bytes), made with genisoimage.
  std::string master() {
    std::string tree = dir_ / "master";
    // The result is ignored because a test may call this more than once; the directory then exists
    // already, and the file and the image are written anew.
    mkdir(tree.c_str(), 0700);
    std::string bytes(3000000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 2048-byte block: one block
    // starts with 0, the next with 2048 % 251 = 40. Neighbouring blocks therefore differ, and a
    // shifted or swapped block shows up in a comparison.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 251);
    writeFile(tree + "/data.bin", bytes);
    std::string image = dir_ / "master.iso";
    EXPECT_EQ(0, runProgram({"genisoimage", "-quiet", "-R", "-o", image, tree}).status);
    return image;
  }

  // The disc last taken out of the writer: its image's bytes.
  std::string lastDisc() {
    EXPECT_EQ(0, emulator({"eject", "0"}));
    char name[32];
    // The disc number is counted here, not asked from the emulator, so this must be called once
    // for each written disc, in order: the first call reads disc001, the second disc002.
    snprintf(name, sizeof name, "output/disc%03d/disc.iso", ++discs_);
    return readFile(dir_ / ("state/" + std::string(name)));
  }

  // Writes a small data track onto the medium in the writer.
  void writeSomething() {
    std::string image = master();
    ProgramResult result =
        runProgram({kEmulatorBinDir + "/cdrecord-dummy", "dev=0,0,0", "-v", "-data", image});
    ASSERT_EQ(0, result.status) << result.output;
  }

  // The user closes the reader's tray (the master on it) when asked.
  static void insertMasterWhenAsked(FakeConnection& connection) {
    // The callback runs inside message(), on the engine's own thread, so the tray is closed before
    // the engine goes on to look for the master.
    connection.onMessage = [](const std::string& line) {
      if (line.rfind("INFO Please insert the master", 0) == 0) emulator({"close", "1"});
    };
  }

  void expectAllFree(FakeConnection& connection) {
    EXPECT_EQ(-1, connection.writerIndex);
    EXPECT_EQ(-1, connection.readerIndex);
    Drives& drives = connection.drives();
    EXPECT_EQ(kDriveFree, drives.writers[0].state.load());
    EXPECT_EQ(kDriveFree, drives.readers[0].state.load());
    EXPECT_EQ(0, drives.writerQueue()->count());
    EXPECT_EQ(0, drives.readerQueue()->count());
  }

  TempDir dir_;
  int discs_ = 0;
};

TEST_F(DiscOperationsTest, BlankingARewritableDisc) {
  for (const char* mode : {"fast", "all"}) {
    ASSERT_EQ(0, emulator({"eject", "0"}));
    ASSERT_EQ(0, emulator({"insert", "0", "cd-rw"}));
    writeSomething();
    FakeConnection connection;
    // The comma expression selects writer 0 before the call, as no reservation has chosen a drive
    // yet.
    readTOC((connection.writerIndex = 0, connection));
    ASSERT_EQ(0, connection.getDiscInfo().isBlank) << mode;
    // Undoes the selection by hand and drops the lines sent so far, so that blank() starts
    // unreserved and the exact hint list below holds its lines alone.
    connection.writerIndex = -1;
    connection.lines.clear();
    blank(connection, (std::string("blank ") + mode).c_str());
    Lines hints = connection.tagged("HINT");
    EXPECT_EQ((Lines{"writer reserved", "CD detected", "cdrecord started", "percentDone 100.000000"}), hints)
        << mode;
    EXPECT_EQ("OK cdrecord success", connection.lines.back()) << mode;
    // The same DiscInfo said 0 before the blanking, so blank() has to refresh it afterwards.
    EXPECT_EQ(1, connection.getDiscInfo().isBlank) << mode;
    EXPECT_EQ(1, connection.getDiscInfo().erasable) << mode;
    expectAllFree(connection);
  }
}

TEST_F(DiscOperationsTest, BlankingACdRFailsAndFreesTheWriter) {
  FakeConnection connection;
  EXPECT_EQ("medium is not rewritable: a CD-R cannot be blanked",
            errorOf([&] { blank(connection, "blank fast"); }));
  EXPECT_FALSE(contains(connection.lines, "OK cdrecord success"));
  expectAllFree(connection);
}

TEST_F(DiscOperationsTest, BlankModeFromTheCommandLine) {
  // The mode reaches cdrecord as blank=<mode>; an unknown word asks for
  // help, which the emulated drive refuses like a CD-R would not matter:
  // what counts is that the run is made and ends with cdrecord's answer.
  ASSERT_EQ(0, emulator({"eject", "0"}));
  ASSERT_EQ(0, emulator({"insert", "0", "cd-rw"}));
  FakeConnection connection;
  // The command word is in capitals here, unlike in the other tests.
  blank(connection, "BLANK session");
  EXPECT_EQ("OK cdrecord success", connection.lines.back());
}

TEST_F(DiscOperationsTest, ExpectedBlankingTime) {
  struct Case {
    const char* mode;
    int blocksTotal, speed, seconds;
  };
  // Unknown values must still give a finite time: speed 0 yields 5767 seconds where speed 4 yields
  // 1449 for the same 359849 blocks, and a full blanking of unknown size yields 5760.
  const Case cases[] = {
      {"fast", 0, 4, 82}, {"all", 359849, 4, 1449}, {"all", 0, 4, 5760}, {"session", 359849, 0, 5767},
  };
  for (const Case& c : cases) {
    DiscInfo info;
    info.blocksTotal = c.blocksTotal;
    info.writeSpeed = c.speed;
    EXPECT_EQ(c.seconds, expectedBlankSeconds(c.mode, info)) << c.mode << " " << c.blocksTotal;
  }
}

TEST_F(DiscOperationsTest, CopyWithCdrecordAndWithCdrdao) {
  std::string image = master();
  std::string expected = readFile(image);
  for (const char* tool : {"off", "on"}) {
    useCdrdao(tool);
    ASSERT_EQ(0, emulator({"eject", "0"}));
    ASSERT_EQ(0, emulator({"insert", "0", "cd-r"}));
    ASSERT_EQ(0, emulator({"insert", "1", "iso", image}));
    FakeConnection connection;
    connection.getOptions().verify = 1;
    insertMasterWhenAsked(connection);
    EXPECT_EQ("", errorOf([&] { burnCopy(connection); })) << tool;
    Lines hints = connection.tagged("HINT");
    EXPECT_EQ("OK cdrecord success", connection.lines.back()) << tool;
    // The master in the reader is used as it is: nobody is asked for it.
    EXPECT_FALSE(
        contains(connection.tagged("INFO"), "Please insert the master CD into the CD-ROM drive No. 1!"));
    EXPECT_TRUE(contains(hints, "cdrecord started")) << tool;
    EXPECT_TRUE(contains(hints, "verifying")) << tool;
    EXPECT_TRUE(contains(connection.tagged("Velverify"), "Verify finished: 0 errors")) << tool;
    EXPECT_EQ((Lines{"C OK"}), connection.results) << tool;
    // The writer's tray is opened after a copy, whatever ejectOnDone says.
    EXPECT_NE(std::string::npos, readFile(dir_ / "state/drive0/drive.conf").find("tray=open")) << tool;
    std::string written = lastDisc();
    ASSERT_GE(written.size(), expected.size()) << tool;
    EXPECT_TRUE(written.compare(0, expected.size(), expected) == 0) << tool;
    expectAllFree(connection);
  }
}

TEST_F(DiscOperationsTest, FailedCopiesFailWithTheirReason) {
  std::string image = master();
  struct Case {
    const char* tool;
    const char* fault;
    const char* error;
  };
  // The same write fault is reported in different words by the two tools, and the engine must pass
  // on the wording of the one in use.
  const Case cases[] = {
      {"off", "writefail=1", "write error"},
      {"on", "writefail=1", "Write data failed."},
      {"off", "highspeed", "Trying to use high speed medium on low speed writer."},
  };
  for (const Case& c : cases) {
    useCdrdao(c.tool);
    ASSERT_EQ(0, emulator({"eject", "0"}));
    ASSERT_EQ(0, emulator({"insert", "0", "cd-r"}));
    ASSERT_EQ(0, emulator({"insert", "1", "iso", image}));
    // Faults stay set in the emulator between rounds, so the last one is cleared before the next
    // is set.
    ASSERT_EQ(0, emulator({"fault", "0", "clear"}));
    ASSERT_EQ(0, emulator({"fault", "0", c.fault}));
    FakeConnection connection;
    insertMasterWhenAsked(connection);
    EXPECT_EQ(c.error, errorOf([&] { burnCopy(connection); })) << c.tool << " " << c.fault;
    // One statistics entry per failed copy, with the same reason the client gets.
    EXPECT_EQ((Lines{std::string("C ") + c.error}), connection.results) << c.tool << " " << c.fault;
    expectAllFree(connection);
  }
}

TEST_F(DiscOperationsTest, ASilentDriveIsGivenUp) {
  setToolSilenceSecondsForTesting(1);
  // The limit of one second is set first, so the hanging tool is given up quickly.
  ASSERT_EQ(0, emulator({"fault", "0", "hang=cdrecord"}));
  FakeConnection connection;
  EXPECT_EQ("cdrecord gives no output for 1 seconds", errorOf([&] { blank(connection, "blank fast"); }));
  expectAllFree(connection);
}

}  // namespace
}  // namespace vel::test
