// Velverify-dummy against emulated discs, and setScheduler.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ToolRunner.h"

using vel::testing::countLines;
using vel::testing::lineWith;
using vel::testing::ToolRunner;

namespace {

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.file("data/a.txt", "alpha\n");
    runner.file("data/deep/b.bin", std::string(3 << 20, 'x'));
    ASSERT_EQ(0, runner.run("genisoimage -quiet -R -o image.iso data && cdrecord-dummy dev=0,0,0 -data image.iso").status);
  }
  ToolRunner runner;
};

TEST_F(VerifyTest, FaithfulDiscHasNoErrors) {
  for (const char* source : {"data", "image.iso"}) {
    auto out = runner.run(std::string("Velverify-dummy maxSpeed=16 ") + source + " /dev/scd0");
    EXPECT_EQ(0, out.status) << source << "\n" << out.output;
    EXPECT_EQ(0, countLines(out.output, "error:")) << source;
    EXPECT_NE("", lineWith(out.output, "0 errors"));
  }
  auto progress = runner.run("Velverify-dummy data /dev/scd0");
  int mb = -1;
  EXPECT_EQ(1, sscanf(lineWith(progress.output, "3").c_str(), "%d", &mb));
  EXPECT_EQ(3, mb);
}

TEST_F(VerifyTest, EachDifferenceIsOneErrorLine) {
  runner.file("data/a.txt", "ALPHA\n");
  auto changed = runner.run("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(1, changed.status);
  EXPECT_EQ(1, countLines(changed.output, "error:")) << changed.output;
  EXPECT_NE("", lineWith(changed.output, "error: a.txt"));

  runner.file("data/new.txt", "not burnt");
  EXPECT_EQ(2, countLines(runner.run("Velverify-dummy data /dev/scd0").output, "error:"));

  runner.file("other.iso", std::string(4 << 20, 'z'));
  auto raw = runner.run("Velverify-dummy other.iso 0,0,0");
  EXPECT_EQ(1, raw.status);
  EXPECT_GE(countLines(raw.output, "error:"), 1);
}

// A disc without Rock Ridge or Joliet holds the image maker's ISO 9660
// names (README.TXT;1, NOEXT.;1, dots and blanks as "_", cut to 31
// characters); each source file is still found and compared.
TEST(VerifyPlainIso, SourceNamesAreFoundInTheirIsoForm) {
  ToolRunner runner;
  const char* const kNames[] = {"readme.txt", "noext", "Sub.dir/Mixed_Case.name.bin", "with blank-and+plus.txt",
                                "averyveryverylongfilenamethatexceedsthirtyonechars.text"};
  for (const char* name : kNames) runner.file(std::string("data/") + name, std::string("contents of ") + name);
  ASSERT_EQ(0, runner.run("genisoimage -quiet -follow-links -full-iso9660-filenames -o image.iso data && "
                          "cdrecord-dummy dev=0,0,0 -data image.iso").status);
  auto faithful = runner.run("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(0, faithful.status) << faithful.output;
  EXPECT_EQ(0, countLines(faithful.output, "error:")) << faithful.output;

  runner.file("data/Sub.dir/Mixed_Case.name.bin", "changed after the burn");
  auto changed = runner.run("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(1, changed.status);
  EXPECT_EQ(1, countLines(changed.output, "error:")) << changed.output;
  EXPECT_NE("", lineWith(changed.output, "error: Sub.dir/Mixed_Case.name.bin")) << changed.output;
}

TEST_F(VerifyTest, UnreadableDiscFailsWithAMessage) {
  runner.run("Velemu open 0");
  auto out = runner.run("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(2, out.status);
  EXPECT_NE("", lineWith(out.output, "no medium"));
  EXPECT_EQ(2, runner.run("Velverify-dummy data").status);
}

const std::string scheduler = ToolRunner::quote(VEL_SETSCHEDULER);

TEST(SetScheduler, RoundRobinOrRefusal) {
  ToolRunner runner;
  auto bad = runner.run(scheduler + " 1 XX 5; echo $?; " + scheduler + " abc RR 5");
  EXPECT_EQ("2", lineWith(bad.output, "2"));
  EXPECT_EQ(2, bad.status);
  EXPECT_EQ(1, runner.run(scheduler + " 2147483647 RR 97").status);  // no such process
  // The sleeper outlasts any wait for the scheduler program (it is killed
  // at the end).
  auto own = runner.run("sleep 300 & pid=$!; " + scheduler + " $pid RR 97; rc=$?; "
                        "chrt -p $pid; kill $pid; exit $rc");
  if (geteuid() == 0) {
    EXPECT_EQ(0, own.status) << own.output;
    EXPECT_NE("", lineWith(own.output, "SCHED_RR"));
  } else {
    EXPECT_EQ(1, own.status) << own.output;
  }
}

// Set-user-ID root, the program changes its caller's processes only.
TEST(SetScheduler, SetUserIdCopyServesOnlyItsCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy";
  ToolRunner runner;
  auto out = runner.run("chmod 755 . && cp " + scheduler + " sched && chmod 4755 sched && "
                        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                        "'./sched 1 RR 5; echo foreign=$?; sleep 300 & p=$!; ./sched $p RR 5; echo own=$?; kill $p'");
  EXPECT_EQ("foreign=1", lineWith(out.output, "foreign=")) << out.output;
  EXPECT_NE("", lineWith(out.output, "not yours")) << out.output;
  EXPECT_EQ("own=0", lineWith(out.output, "own=")) << out.output;
}

}  // namespace
