// Velverify-dummy against emulated discs, and setScheduler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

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
    ASSERT_EQ(0, runner.script("genisoimage -quiet -R -o image.iso data && cdrecord-dummy dev=0,0,0 -data image.iso").status);
  }
  ToolRunner runner;
};

TEST_F(VerifyTest, FaithfulDiscHasNoErrors) {
  for (const char* source : {"data", "image.iso"}) {
    auto out = runner.script(std::string("Velverify-dummy maxSpeed=16 ") + source + " /dev/scd0");
    EXPECT_EQ(0, out.status) << source << "\n" << out.output;
    EXPECT_EQ(0, countLines(out.output, "error:")) << source;
    EXPECT_NE("", lineWith(out.output, "0 errors"));
  }
  auto progress = runner.script("Velverify-dummy data /dev/scd0");
  int mb = -1;
  EXPECT_EQ(1, sscanf(lineWith(progress.output, "3").c_str(), "%d", &mb));
  EXPECT_EQ(3, mb);
}

TEST_F(VerifyTest, EachDifferenceIsOneErrorLine) {
  runner.file("data/a.txt", "ALPHA\n");
  auto changed = runner.script("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(1, changed.status);
  EXPECT_EQ(1, countLines(changed.output, "error:")) << changed.output;
  EXPECT_NE("", lineWith(changed.output, "error: a.txt"));

  runner.file("data/new.txt", "not burnt");
  EXPECT_EQ(2, countLines(runner.script("Velverify-dummy data /dev/scd0").output, "error:"));

  runner.file("other.iso", std::string(4 << 20, 'z'));
  auto raw = runner.script("Velverify-dummy other.iso 0,0,0");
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
  ASSERT_EQ(0, runner.script("genisoimage -quiet -follow-links -full-iso9660-filenames -o image.iso data && "
                          "cdrecord-dummy dev=0,0,0 -data image.iso").status);
  auto faithful = runner.script("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(0, faithful.status) << faithful.output;
  EXPECT_EQ(0, countLines(faithful.output, "error:")) << faithful.output;

  runner.file("data/Sub.dir/Mixed_Case.name.bin", "changed after the burn");
  auto changed = runner.script("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(1, changed.status);
  EXPECT_EQ(1, countLines(changed.output, "error:")) << changed.output;
  EXPECT_NE("", lineWith(changed.output, "error: Sub.dir/Mixed_Case.name.bin")) << changed.output;
}

// A file of 4 GiB and more in a session appended to a DVD-R: its ISO 9660
// entry holds the size modulo 4 GiB, the UDF part the whole file, which is
// compared byte for byte. The source is sparse, and so is the medium the
// emulator writes.
class VerifyLargeFile : public ::testing::Test {
 protected:
  static constexpr long long kSize = (4LL << 30) + (3 << 20);

  void SetUp() override {
    runner.file("first/old.txt", "first session\n");
    runner.file("data/small.txt", "beside the large file\n");
    large_ = open((runner.dir() + "/data/large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(large_, 0);
    ASSERT_EQ(0, ftruncate(large_, kSize));
    for (long long at : {0LL, (4LL << 30) - 3, kSize - 5}) mark(at, "mark");
    struct stat st;
    struct statvfs fs;
    ASSERT_EQ(0, fstat(large_, &st));
    if (st.st_blocks * 512LL > (64LL << 20) || statvfs(runner.dir().c_str(), &fs) != 0 ||
        static_cast<long long>(fs.f_bavail) * fs.f_frsize < (1LL << 30))
      GTEST_SKIP() << "needs a scratch file system that keeps holes and 1 GiB free space";
  }
  void TearDown() override {
    if (large_ >= 0) close(large_);
  }
  void mark(long long at, const char* text) const {
    ASSERT_EQ(static_cast<ssize_t>(strlen(text)), pwrite(large_, text, strlen(text), at));
  }

  ToolRunner runner;
  int large_ = -1;
};

TEST_F(VerifyLargeFile, IsComparedThroughTheUdfPart) {
  auto first = runner.script("Velemu insert 0 dvd-r && growisofs-dummy -Z /dev/scd0 -R first");
  ASSERT_EQ(0, first.status) << first.output;
  // 4 GiB through the image maker and the emulated writer: time enough for
  // a loaded machine.
  auto second =
      runner.run({"growisofs-dummy", "-M", "/dev/scd0", "-R", "-allow-limited-size", "data"}, 300000);
  ASSERT_EQ(0, second.status) << second.output;
  auto faithful = runner.run({"Velverify-dummy", "data", "/dev/scd0"});
  EXPECT_EQ(0, faithful.status) << faithful.output;
  EXPECT_EQ(0, countLines(faithful.output, "error:")) << faithful.output;
  EXPECT_NE("", lineWith(faithful.output, std::to_string(kSize >> 20))) << "not read whole";

  mark((4LL << 30) + 12345, "X");
  auto changed = runner.run({"Velverify-dummy", "data", "/dev/scd0"});
  EXPECT_EQ(1, changed.status) << changed.output;
  EXPECT_EQ(1, countLines(changed.output, "error:")) << changed.output;
  EXPECT_NE("", lineWith(changed.output, "error: large.bin: contents differ")) << changed.output;
}

TEST_F(VerifyTest, UnreadableDiscFailsWithAMessage) {
  runner.script("Velemu open 0");
  auto out = runner.script("Velverify-dummy data /dev/scd0");
  EXPECT_EQ(2, out.status);
  EXPECT_NE("", lineWith(out.output, "no medium"));
  EXPECT_EQ(2, runner.script("Velverify-dummy data").status);
}

const std::string kScheduler = VEL_SETSCHEDULER;

TEST(SetScheduler, RoundRobinOrRefusal) {
  ToolRunner runner;
  auto bad = runner.script("\"$1\" 1 XX 5; echo $?; \"$1\" abc RR 5", {kScheduler});
  EXPECT_EQ("2", lineWith(bad.output, "2"));
  EXPECT_EQ(2, bad.status);
  EXPECT_EQ(1, runner.run({kScheduler, "2147483647", "RR", "97"}).status);  // no such process
  // The sleeper outlasts any wait for the scheduler program (it is killed
  // at the end).
  auto own = runner.script("sleep 300 & pid=$!; \"$1\" $pid RR 97; rc=$?; chrt -p $pid; kill $pid; exit $rc",
                           {kScheduler});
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
  auto out = runner.script("chmod 755 . && cp \"$1\" sched && chmod 4755 sched && "
                           "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                           "'./sched 1 RR 5; echo foreign=$?; sleep 300 & p=$!; ./sched $p RR 5; echo own=$?; kill $p'",
                           {kScheduler});
  EXPECT_EQ("foreign=1", lineWith(out.output, "foreign=")) << out.output;
  EXPECT_NE("", lineWith(out.output, "not yours")) << out.output;
  EXPECT_EQ("own=0", lineWith(out.output, "own=")) << out.output;
}

}  // namespace
