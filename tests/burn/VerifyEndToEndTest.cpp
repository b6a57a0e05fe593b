// Verify after a burn, end to end on the real server: a faithful data
// disc verifies, and a source file changed after the image was made (the
// disc keeps the old bytes) fails the burn with the count of errors. The
// reply, the verify program's lines, the statistics line, and afterwards
// a free writer and no child.
#include <gtest/gtest.h>

#include <filesystem>

#include "burn/BurnServer.h"
#include "burn/ToolGate.h"

namespace vel::test {
namespace {

const Tree kFiles = {{"notes.txt", "to be verified\n"}, {"data/x.bin", std::string(100000, 'x')}};

bool hasLine(const BurnResult& result, const std::string& line) {
  return std::find(result.lines.begin(), result.lines.end(), line) != result.lines.end();
}

// The uploaded file `name` in the server's spool (its session's data
// track), or "".
std::string spoolFile(BurnServer& server, const std::string& name) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.dir().path())) {
    std::string path = entry.path().string();
    if (entry.is_regular_file() && path.find("/spool/") != std::string::npos &&
        path.size() > name.size() && path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0) {
      return path;
    }
  }
  return "";
}

std::unique_ptr<BurnClient> verifyingClient(BurnServer& server) {
  auto client = server.client();
  EXPECT_EQ(client->upload(kFiles), "");
  EXPECT_EQ(client->last("setRockRidge"), "OK ");
  EXPECT_EQ(client->last("setCloseCD"), "OK ");
  EXPECT_EQ(client->last("setVerify"), "OK ");
  return client;
}

TEST(VerifyEndToEnd, FaithfulDiscVerifies) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = verifyingClient(server);
  BurnResult result = client->burn();
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  Lines hints = result.statusHints();
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[hints.size() - 2], "CD was closed");
  EXPECT_EQ(hints.back(), "verifying");
  EXPECT_TRUE(hasLine(result, "Velverify Verify finished: 0 errors")) << ::testing::PrintToString(result.lines);
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
  server.expectWriterFreeAndNoChild();
}

// Without Rock Ridge (or Joliet) the disc holds only ISO 9660 names
// (NOTES.TXT, DATA/X.BIN): a faithful disc still verifies.
TEST(VerifyEndToEnd, DiscWithPlainIsoNamesVerifies) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  ASSERT_EQ(client->upload(kFiles), "");
  EXPECT_EQ(client->last("setCloseCD"), "OK ");
  EXPECT_EQ(client->last("setVerify"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  EXPECT_TRUE(hasLine(result, "Velverify Verify finished: 0 errors")) << ::testing::PrintToString(result.lines);
}

// The verify program is started through a gate: once it has started, the
// image has been made and written, and nothing has read the source back
// yet, so the source is changed exactly between the two.
TEST(VerifyEndToEnd, ChangedSourceFailsTheBurn) {
  ToolGate gate("Velverify-dummy", "Velverify-dummy");
  BurnServer server("imageOnTheFly = off\nverifyPath = " + gate.folder() + "/Velverify\n");
  ASSERT_TRUE(server.ready()) << server.log();
  gate.arm();
  auto client = verifyingClient(server);
  std::string source = spoolFile(server, "notes.txt");
  ASSERT_NE(source, "");
  client->send("burnSession\n");
  ASSERT_TRUE(gate.waitStarted()) << server.log();
  writeFile(source, "to be verifieD\n");
  gate.open();
  BurnResult result = client->collect();
  EXPECT_EQ(result.reply, "ERR 1 verify errors") << ::testing::PrintToString(result.lines) << server.log();
  EXPECT_TRUE(result.hasHint("image ready"));
  EXPECT_TRUE(result.hasHint("verifying"));
  std::string disc = server.mediumImage(0);
  EXPECT_EQ(IsoReader::file(disc, "/notes.txt"), "to be verified\n");
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S 1_verify_errors"), std::string::npos) << sessions[0];
  server.expectWriterFreeAndNoChild();
}

}  // namespace
}  // namespace vel::test
