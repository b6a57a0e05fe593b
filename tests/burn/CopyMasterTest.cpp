// A copy waits for its master in the reader as a burn waits for a medium:
// a master put in before the command is used as it is, one put in while
// the server asks is found, none within the time limit or a client that
// cancels ends the copy with the reader's tray closed, and a master that
// cannot be read fails with the tool's own reason before any write. The
// real server, the emulated writer with autoload on (a fresh blank always
// ready) and reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "burn/BurnServer.h"
#include "burn/RunWatching.h"

namespace vel::test {
namespace {

enum class Master { kBefore, kWhenAsked, kNever, kCancel, kAudio };

struct CopyCase {
  const char* name;
  Master master;
  const char* reply;
  bool askedForMaster;
  // The reservation's length: short where it is to run out, long where
  // the test ends the wait (an insert or a cancel that must come before
  // the reservation ends, however slowly the emulator runs).
  const char* reservationSeconds = "60";
};

class CopyMaster : public ::testing::TestWithParam<CopyCase> {
 protected:
  std::string masterImage() {
    std::filesystem::create_directories(dir_ / "master");
    writeFile(dir_ / "master/one.txt", "one\n");
    std::string image = dir_ / "master.iso";
    EXPECT_EQ(runProgram({"genisoimage", "-quiet", "-R", "-o", image, dir_ / "master"}).status, 0);
    return image;
  }
  std::string audioMaster() {
    std::string wav = dir_ / "track.wav";
    EXPECT_EQ(
        runProgram({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "1", "sine", "440"})
            .status,
        0);
    return wav;
  }
  TempDir dir_;
};

TEST_P(CopyMaster, TheCopyWaitsForItsMaster) {
  const CopyCase& c = GetParam();
  BurnServer server("cdrdao = off\n", true, {{"VEL_RESERVATION_SECONDS", c.reservationSeconds}});
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"autoload", "0", "on"});
  std::string image = masterImage();
  if (c.master == Master::kBefore) server.emulate({"insert", "1", "iso", image});
  if (c.master == Master::kAudio) server.emulate({"insert", "1", "audio", audioMaster()});
  auto client = server.client();
  BurnResult result = runWatching(*client, "burnCopy", [&](const std::string& line) {
    if (line != "HINT waiting for master CD") return;
    if (c.master == Master::kWhenAsked) server.emulate({"insert", "1", "iso", image});
    if (c.master == Master::kCancel) client->send("stop\n");
  });
  EXPECT_EQ(result.reply, c.reply) << ::testing::PrintToString(result.lines) << server.log();
  EXPECT_EQ(result.hasHint("waiting for master CD"), c.askedForMaster)
      << ::testing::PrintToString(result.lines);
  bool ok = result.reply.rfind("OK ", 0) == 0;
  EXPECT_EQ(result.hasHint("cdrecord started"), ok || c.master == Master::kAudio);
  if (!ok) {
    // No copy was written; the reader's tray is closed again.
    EXPECT_EQ(server.writtenDiscs().size(), 0u);
    EXPECT_EQ(server.emulator({"show", "1"}).output.find("tray open"), std::string::npos)
        << server.emulator({"show", "1"}).output;
    EXPECT_NE(server.emulator({"show", "0"}).output.find("blank"), std::string::npos)
        << server.emulator({"show", "0"}).output;
  }
  EXPECT_TRUE(server.noChildLeft()) << ::testing::PrintToString(server.children());
  if (c.master == Master::kCancel) client = server.client();
  EXPECT_EQ(client->last("noop"), "OK ");
}

INSTANTIATE_TEST_SUITE_P(
    Masters, CopyMaster,
    ::testing::Values(CopyCase{"InsertedBefore", Master::kBefore, "OK cdrecord success", false},
                      CopyCase{"InsertedWhenAsked", Master::kWhenAsked, "OK cdrecord success", true},
                      CopyCase{"Never", Master::kNever, "ERR reservation timeout: no master CD in the reader",
                               true, "3"},
                      CopyCase{"ClientCancels", Master::kCancel, "ERR reservation cancelled", true},
                      CopyCase{"Unreadable", Master::kAudio,
                               "ERR unknown cdrecord error: Cannot get iso9660 size of /dev/scd1", false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vel::test
