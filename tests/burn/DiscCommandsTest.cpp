// The disc commands end to end on the real server and the emulated
// drives: blanking a CD-RW (fast and all) and a CD-R that cannot be
// blanked, copying a master CD with cdrecord and with cdrdao (verified,
// the copy compared with the master byte for byte), and burnCopy refused
// without copy support. After each: the reply, the statistics line, the
// writer free (a next burn goes straight through) and no child left.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "burn/BurnServer.h"
#include "burn/RunWatching.h"

namespace vel::test {
namespace {

std::string lastLineOf(const Lines& lines) { return lines.empty() ? "" : lines.back(); }

class DiscCommands : public ::testing::Test {
 protected:
  // Writes a small data session onto the medium in the writer directly
  // with the emulated cdrecord.
  void writeSomething(BurnServer& server) {
    std::string image = dir_ / "something.iso";
    std::filesystem::create_directories(dir_ / "tree");
    writeFile(dir_ / "tree/a.txt", "something\n");
    ASSERT_EQ(runProgram({"genisoimage", "-quiet", "-R", "-o", image, dir_ / "tree"}).status, 0);
    ProgramResult result = runProgram({kEmulatorBinDir + "/cdrecord-dummy", "dev=0,0,0", "-multi", "-data", image},
                                      {{"VEL_EMULATOR_DIR", server.emulatorState()}});
    ASSERT_EQ(result.status, 0) << result.output;
  }

  // A master image: three files, one of 2 MB.
  std::string master() {
    std::filesystem::create_directories(dir_ / "master/sub");
    writeFile(dir_ / "master/one.txt", "one\n");
    writeFile(dir_ / "master/sub/two.bin", std::string(2 * 1024 * 1024, 'm'));
    writeFile(dir_ / "master/sub/three.txt", "three\n");
    std::string image = dir_ / "master.iso";
    EXPECT_EQ(runProgram({"genisoimage", "-quiet", "-R", "-o", image, dir_ / "master"}).status, 0);
    return image;
  }

  // The user's side of a copy whose master is in the reader already (it
  // is used as it is) and whose writer is empty: once the writer is
  // reserved, a blank CD-R is put into it (the copy cannot start before
  // that).
  static std::function<void(const std::string&)> userInsertsTheDiscs(BurnServer& server) {
    return [&server](const std::string& line) {
      if (line != "HINT writer reserved") return;
      server.emulate({"insert", "0", "cd-r"});
    };
  }

  TempDir dir_;
};

TEST_F(DiscCommands, BlankingACdRw) {
  for (const char* mode : {"fast", "all"}) {
    BurnServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    server.emulate({"eject", "0"});
    server.emulate({"insert", "0", "cd-rw"});
    writeSomething(server);
    ASSERT_NE(server.emulator({"list"}).output.find("1 session(s)"), std::string::npos);
    auto client = server.client();
    BurnResult result = client->run(std::string("blank ") + mode);
    ASSERT_EQ(result.reply, "OK cdrecord success") << mode << ::testing::PrintToString(result.lines) << server.log();
    EXPECT_EQ(result.statusHints(), (Lines{"writer reserved", "CD detected", "cdrecord started"})) << mode;
    EXPECT_EQ(lastLineOf(result.hintsStartingWith("percentDone")), "percentDone 100.000000") << mode;
    std::string list = server.emulator({"list"}).output;
    EXPECT_NE(list.find("CD-RW, 359849 blocks, blank, 0 session(s)"), std::string::npos) << mode << list;
    server.expectWriterFreeAndNoChild();
  }
}

TEST_F(DiscCommands, SilentDriveEndsTheBlanking) {
  BurnServer server("", true, {{"VEL_TOOL_SILENCE_SECONDS", "2"}});
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"fault", "0", "hang=cdrecord"});
  auto client = server.client();
  BurnResult result = client->run("blank fast");
  EXPECT_EQ(result.reply, "ERR cdrecord gives no output for 2 seconds") << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(server.noChildLeft()) << ::testing::PrintToString(server.children());
  server.emulate({"fault", "0", "clear"});
  server.expectWriterFreeAndNoChild();
}

TEST_F(DiscCommands, BlankingACdRFails) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  BurnResult result = client->run("blank fast");
  EXPECT_EQ(result.reply, "ERR medium is not rewritable: a CD-R cannot be blanked")
      << ::testing::PrintToString(result.lines);
  EXPECT_EQ(client->last("noop"), "OK ");
  server.expectWriterFreeAndNoChild();
}

struct CopyTool {
  const char* name;
  const char* config;
  Lines hints;
};

class DiscCopy : public DiscCommands, public ::testing::WithParamInterface<CopyTool> {};

TEST_P(DiscCopy, CopyMatchesTheMaster) {
  std::string image = master();
  BurnServer server(GetParam().config);
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"insert", "1", "iso", image});
  server.emulate({"eject", "0"});
  auto client = server.client();
  ASSERT_EQ(client->last("setVerify"), "OK ");
  ASSERT_EQ(client->last("setCloseCD"), "OK ");
  BurnResult result = runWatching(*client, "burnCopy", userInsertsTheDiscs(server));
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  EXPECT_EQ(result.statusHints(), GetParam().hints);
  EXPECT_TRUE(result.hasHint("Track 01: ")) << ::testing::PrintToString(result.lines);
  EXPECT_NE(std::find(result.lines.begin(), result.lines.end(), "Velverify Verify finished: 0 errors"),
            result.lines.end());

  // The copy left the writer's tray open; the disc taken out is the master.
  server.emulate({"eject", "0"});
  std::vector<std::string> discs = server.writtenDiscs();
  ASSERT_EQ(discs.size(), 1u);
  std::string copy = readFile(discs[0] + "/disc.iso");
  std::string original = readFile(image);
  ASSERT_GE(copy.size(), original.size());
  EXPECT_TRUE(copy.compare(0, original.size(), original) == 0);

  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(std::regex_search(sessions[0], std::regex(R"( \d+ C OK\t)"))) << sessions[0];
  server.expectWriterFreeAndNoChild();
}

INSTANTIATE_TEST_SUITE_P(Tools, DiscCopy,
                         ::testing::Values(CopyTool{"Cdrecord", "cdrdao = off\n",
                                                    {"writer reserved", "CD detected", "cdrecord started",
                                                     "capacity 719698 719698 *", "fixating", "CD was closed",
                                                     "verifying"}},
                                           CopyTool{"Cdrdao", "cdrdao = on\n",
                                                    {"writer reserved", "CD detected", "cdrecord started",
                                                     "verifying"}}),
                         [](const ::testing::TestParamInfo<CopyTool>& info) { return info.param.name; });

// A copy that cdrdao fails is a failed copy (its result was once not
// looked at): the error reply, the statistics line, both drives free.
TEST_F(DiscCommands, FailedCdrdaoCopyFails) {
  std::string image = master();
  BurnServer server("cdrdao = on\n");
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"insert", "1", "iso", image});
  server.emulate({"eject", "0"});
  server.emulate({"fault", "0", "writefail=1"});
  auto client = server.client();
  BurnResult result = runWatching(*client, "burnCopy", userInsertsTheDiscs(server));
  EXPECT_EQ(result.reply, "ERR Write data failed.") << ::testing::PrintToString(result.lines);
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" C Write_data_failed."), std::string::npos) << sessions[0];
  server.emulate({"fault", "0", "clear"});
  server.emulate({"eject", "0"});
  server.emulate({"insert", "0", "cd-r"});
  server.expectWriterFreeAndNoChild();
}

TEST_F(DiscCommands, CopyNeedsCopySupport) {
  BurnServer server("copySupport = off\n");
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  EXPECT_EQ(client->last("burnCopy"), "ERR not supported");
  EXPECT_TRUE(server.noChildLeft());
}

}  // namespace
}  // namespace vel::test
