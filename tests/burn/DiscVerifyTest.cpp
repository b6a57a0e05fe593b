// Verify of written discs with the build's verify program on the drive
// emulator and a recording connection: a faithful data disc, one whose
// source file changed, a copy against its master, and the cases that
// verify nothing. The line classification from text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "burn/DiscInfo.h"
#include "burn/Drives.h"
#include "burn/FakeConnection.h"
#include "burn/Verify.h"
#include "store/Session.h"
#include "support/ErrorOf.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

using Lines = std::vector<std::string>;

class DiscVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useEmulator(dir_ / "state");
    config.setActiveValue("verifyPath", (kVerifyBinDir + "/Velverify-dummy").c_str());
    connection_.writerIndex = 0;
  }

  // A spool session whose data track holds `files` (name -> contents).
  Session* dataSession(const std::map<std::string, std::string>& files) {
    session_ = std::make_unique<Session>(nullptr, &connection_, "verify", (dir_ / "session").c_str());
    track_ = dir_ / "session/track01";
    mkdir(track_.c_str(), 0700);
    for (const auto& [name, contents] : files) writeFile(track_ + "/" + name, contents);
    connection_.session = session_.get();
    return session_.get();
  }

  // An ISO image of `tree` (Rock Ridge); its path.
  std::string imageOf(const std::string& tree) {
    std::string image = dir_ / ("disc" + std::to_string(images_++) + ".iso");
    EXPECT_EQ(0, runProgram({"genisoimage", "-quiet", "-R", "-o", image, tree}).status);
    return image;
  }

  // Writes `image` onto the writer's medium.
  void writeImage(const std::string& image) {
    ProgramResult result = runProgram({kEmulatorBinDir + "/cdrecord-dummy", "dev=0,0,0", "-data", image});
    ASSERT_EQ(0, result.status) << result.output;
  }
  void writeDisc(const std::string& tree) { writeImage(imageOf(tree)); }

  TempDir dir_;
  FakeConnection connection_;
  std::unique_ptr<Session> session_;
  std::string track_;
  int images_ = 0;
};

const std::map<std::string, std::string> kFiles = {{"a.txt", "alpha\n"}, {"b.bin", std::string(200000, 'b')}};

TEST_F(DiscVerifyTest, FaithfulDataDiscVerifies) {
  dataSession(kFiles);
  writeDisc(track_);
  EXPECT_EQ("", errorOf([&] { verify(connection_); }));
  Lines hints = connection_.tagged("HINT");
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ("verifying", hints.front());
  Lines output = connection_.tagged("Velverify");
  ASSERT_FALSE(output.empty());
  EXPECT_EQ("Verify finished: 0 errors", output.back());
}

TEST_F(DiscVerifyTest, ChangedSourceFileFailsTheVerify) {
  dataSession(kFiles);
  writeDisc(track_);
  writeFile(track_ + "/a.txt", "alphA\n");
  EXPECT_EQ("1 verify errors", errorOf([&] { verify(connection_); }));
  Lines output = connection_.tagged("Velverify");
  EXPECT_EQ(1, std::count_if(output.begin(), output.end(), [](const std::string& l) { return l.rfind("error:", 0) == 0; }));
}

TEST_F(DiscVerifyTest, CopyIsComparedWithTheMasterAndTheResultDecides) {
  std::string tree = dir_ / "master";
  mkdir(tree.c_str(), 0700);
  writeFile(tree + "/a.txt", "master\n");
  // The same image as master and as copy (two images of one tree made in
  // different seconds differ in their dates).
  std::string master = imageOf(tree);
  ASSERT_EQ(0, emulator({"insert", "1", "iso", master}));
  connection_.readerIndex = 0;
  writeImage(master);
  EXPECT_EQ("", errorOf([&] { verifyCopy(connection_); }));

  // A different disc in the writer: the program's last line is the error
  // (no " verify errors" count for a copy), also with a session open.
  dataSession(kFiles);
  ASSERT_EQ(0, emulator({"eject", "0"}));
  ASSERT_EQ(0, emulator({"insert", "0", "cd-r"}));
  writeFile(tree + "/a.txt", "change\n");
  writeDisc(tree);
  connection_.lines.clear();
  std::string error = errorOf([&] { verifyCopy(connection_); });
  Lines output = connection_.tagged("Velverify");
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), error);
  EXPECT_NE(std::string::npos, error.find("Verify failed")) << error;
}

TEST_F(DiscVerifyTest, NothingToVerify) {
  // Laser off: nothing was written.
  dataSession(kFiles);
  connection_.drives().writers[0].state = kDriveWriting;
  connection_.getOptions().laserOff = 1;
  verify(connection_);
  EXPECT_TRUE(connection_.lines.empty());
  // An audio session.
  connection_.getOptions().laserOff = 0;
  std::filesystem::remove_all(track_);
  writeFile(dir_ / "session/track01.wav", "RIFF");
  verify(connection_);
  EXPECT_TRUE(connection_.lines.empty());
  EXPECT_EQ(kDriveWriting, connection_.drives().writers[0].state.load());
}

TEST(VerifyLines, ClassificationAndPercent) {
  struct Case {
    const char* line;
    VerifyLineKind kind;
    int megabytes;
  };
  const Case cases[] = {
      {"150", kVerifyProgress, 150}, {"  7", kVerifyProgress, 7},
      {"error: /a.txt differs at byte 4", kVerifyError, -1}, {"Verify finished: 0 errors", kVerifyText, -1},
      {"", kVerifyText, -1},
  };
  for (const Case& c : cases) {
    int megabytes = -1;
    EXPECT_EQ(c.kind, classifyVerifyLine(c.line, megabytes)) << c.line;
    if (c.kind == kVerifyProgress) {
      EXPECT_EQ(c.megabytes, megabytes) << c.line;
    }
  }
  DiscInfo written;
  // 300 MB written: 153600 blocks of 2048 bytes.
  written.blocksCurrent = 359849;
  written.blocksRemaining = 359849 - 153600;
  EXPECT_EQ(50, verifyPercent(written, 150));
  DiscInfo nothing;
  EXPECT_EQ(42, verifyPercent(nothing, 42));
}

}  // namespace
}  // namespace vel::test
