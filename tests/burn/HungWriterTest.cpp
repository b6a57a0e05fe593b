// A writer that hangs without a word in the middle of a burn: the silence
// is bounded (here shortened to 2 seconds through the server's
// environment), the burn ends with the error, the writer is freed and no
// child is left, from the image file and on the fly.
//
// The hang must start with the write itself, not with the medium checks
// before it: the image maker is started through a gate script that waits
// for the test, so the test switches the emulator's hang on after the
// multi-session query and before the writer starts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

class HungWriterTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HungWriterTest, SilenceEndsTheBurnAndFreesTheWriter) {
  TempDir gate;
  std::string script = gate / "mkisofs-gate";
  // Armed once the server is up (its tool detection runs the image maker
  // too); then the first run waits until the test opens the gate.
  writeFile(script, "#!/bin/sh\nif [ -e \"$0.armed\" ]; then\n  : > \"$0.started\"\n"
                    "  while [ ! -e \"$0.open\" ]; do sleep 0.05; done\nfi\nexec genisoimage \"$@\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  BurnServer server(std::string("imageOnTheFly = ") + GetParam() + "\n", true,
                    {{"VEL_TOOL_SILENCE_SECONDS", "2"}, {"VEL_MKISOFS", script}});
  ASSERT_TRUE(server.ready()) << server.log();
  writeFile(script + ".armed", "");
  auto client = server.client();
  ASSERT_EQ(client->upload({{"a.txt", "a"}}), "");
  ASSERT_EQ(client->last("setCloseCD"), "OK ");
  client->send("burnSession\n");
  ASSERT_TRUE(waitUntil([&] { return fileExists(script + ".started"); }, 30000));
  server.emulate({"fault", "0", "hang=cdrecord"});
  writeFile(script + ".open", "");
  unlink((script + ".armed").c_str());

  BurnResult result = client->collect(60000);
  EXPECT_EQ(result.reply, "ERR cdrecord gives no output for 2 seconds") << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(result.hasHint("cdrecord started")) << ::testing::PrintToString(result.lines);
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S cdrecord_gives_no_output_for_2_seconds"), std::string::npos) << sessions[0];
  EXPECT_TRUE(server.noChildLeft()) << ::testing::PrintToString(server.children());
  server.emulate({"fault", "0", "clear"});
  server.expectWriterFreeAndNoChild();
}

INSTANTIATE_TEST_SUITE_P(Modes, HungWriterTest, ::testing::Values("off", "on"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "on" ? "OnTheFly" : "FromImageFile";
                         });

}  // namespace
}  // namespace vel::test
