// The end-to-end fixture itself: the server comes up on the emulated
// drives with the image maker, scheduler and verify program of the build,
// the test drives the same emulator state as the server, and a session
// uploaded by a client lies in the spool.
#include <gtest/gtest.h>

#include <filesystem>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

TEST(BurnServer, ServerAndTestShareTheEmulatedDrives) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::string log = server.log();
  EXPECT_EQ(log.find("Config::reload(): "), std::string::npos) << log;
  EXPECT_NE(log.find("CDROMs = 1, writers = 1"), std::string::npos) << log;

  server.emulate({"insert", "0", "cd-rw"});
  ProgramResult list = server.emulator({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.output.find("CD-RW, 359849 blocks, blank"), std::string::npos) << list.output;

  auto client = server.client("fixture");
  EXPECT_EQ(client->upload({{"dir/a b.txt", "hello"}, {"empty/", ""}}), "");
  bool found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.dir() / "spool")) {
    if (entry.path().filename() == "a b.txt") found = readFile(entry.path()) == "hello";
  }
  EXPECT_TRUE(found) << "the uploaded file is not in the spool";
  EXPECT_TRUE(server.children().empty()) << ::testing::PrintToString(server.children());
}

}  // namespace
}  // namespace vel::test
