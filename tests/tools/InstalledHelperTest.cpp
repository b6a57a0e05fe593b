// The helpers installed as the package installs them (set-user-ID root,
// executable for one group only), run by a user of that group made for the
// test: Velverify must not read, with its rights, anything its caller could
// not (a link swapped in between, links out of a source directory, a device
// that is no CD/DVD drive), and setScheduler must serve only its caller's
// processes and stay below the kernel's top priority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ToolRunner.h"

using vel::testing::countLines;
using vel::testing::lineWith;
using vel::testing::RunResult;
using vel::testing::ToolRunner;

namespace {

const std::string kVerifyDir = VEL_VERIFY_BIN_DIR;

// A user in a group made for the test (removed again), and Velverify,
// Velverify-dummy and setScheduler copied into the scratch folder, owned by
// root and that group, mode 4750.
class InstalledHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and set-user-ID copies";
    if (runner_.script("command -v useradd groupadd userdel groupdel setpriv chrt").status != 0)
      GTEST_SKIP() << "needs useradd, groupadd, userdel, groupdel, setpriv and chrt";
    struct statvfs fs;
    if (statvfs(runner_.dir().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0)
      GTEST_SKIP() << "the scratch folder's file system ignores set-user-ID bits";
    name_ = "velsec" + std::to_string(getpid());
    ASSERT_EQ(0, runner_.run({"groupadd", name_}).status);
    made_ = true;
    ASSERT_EQ(0, runner_.run({"useradd", "-M", "-N", "-g", name_, "-s", "/bin/sh", name_}).status);
    ASSERT_EQ(0, chmod(runner_.dir().c_str(), 0755));
    for (const char* tool : {"Velverify", "Velverify-dummy"}) ASSERT_TRUE(install_(kVerifyDir + "/" + tool, tool));
    ASSERT_TRUE(install_(VEL_SETSCHEDULER, "setScheduler"));
    // Root's secret, and a folder only root may list.
    runner_.file("secret", secretText());
    runner_.file("private/hidden-name.txt", secretText());
    ASSERT_EQ(0, runner_.script("chmod 600 secret && chmod 700 private && chmod 644 private/*").status);
  }
  void TearDown() override {
    if (!made_) return;
    runner_.run({"userdel", name_});
    runner_.run({"groupdel", name_});
  }

  // `command` run by the test user in the scratch folder.
  RunResult asUser(const std::string& command) const {
    return runner_.run(
        {"setpriv", "--reuid=" + name_, "--regid=" + name_, "--clear-groups", "sh", "-c", command});
  }
  // A disc in emulated drive 0 whose data is the bytes of `image`, and the
  // emulator's state readable by the test user.
  void burn(const std::string& image) const {
    ASSERT_EQ(0, runner_.run({"cdrecord-dummy", "dev=0,0,0", "-data", image}).status);
    ASSERT_EQ(0, runner_.run({"chmod", "-R", "a+rX", runner_.state()}).status);
  }
  // Exchanges two names in the scratch folder over and over until stopped.
  class Swapper {
   public:
    Swapper(const std::string& a, const std::string& b)
        : thread_([this, a, b] {
            while (!stop_) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          }) {}
    ~Swapper() {
      stop_ = true;
      thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  // 64 KiB that no other file of the test holds.
  static std::string secretText() {
    std::string text;
    while (text.size() < 65536)
      text += "root:$secret-hash-" + std::to_string(text.size()) + ":19000:0:99999:7:::\n";
    return text.substr(0, 65536);
  }
  std::string path(const std::string& name) const { return runner_.dir() + "/" + name; }

  ToolRunner runner_;
  std::string name_;
  bool made_ = false;

 private:
  // Copies `from` to `to` in the scratch folder as the package installs it.
  bool install_(const std::string& from, const std::string& to) const {
    std::string target = path(to);
    return runner_.run({"cp", from, target}).status == 0 &&
           runner_.run({"chown", "root:" + name_, target}).status == 0 &&
           runner_.run({"chmod", "4750", target}).status == 0;
  }
};

// What an attacker names as the drive: nothing but a CD/DVD drive is opened
// with the program's rights; the answer is the same whatever the file holds.
TEST_F(InstalledHelperTest, VerifyRefusesEveryDeviceThatIsNoDrive) {
  runner_.file("image.iso", std::string(65536, 'a'));
  ASSERT_EQ(0, symlink(path("secret").c_str(), path("link-to-secret").c_str()));
  struct Case {
    const char* device;
    const char* answer;
  };
  const Case cases[] = {{"secret", "is not a CD or DVD drive"},          // a root-only regular file
                        {"link-to-secret", "is not a CD or DVD drive"},  // a link to it
                        {"/dev/null", "is not a CD or DVD drive"},       // a character device
                        {"/dev/loop0", "is not a CD or DVD drive"},      // a block device that is no drive
                        {"private/hidden-name.txt", "Permission denied"}};
  for (const Case& c : cases) {
    if (std::string(c.device) == "/dev/loop0" && access("/dev/loop0", F_OK) != 0) continue;
    auto out = asUser("./Velverify image.iso " + std::string(c.device));
    EXPECT_EQ(2, out.status) << c.device << "\n" << out.output;
    EXPECT_NE("", lineWith(out.output, c.answer)) << c.device << "\n" << out.output;
    EXPECT_EQ(std::string::npos, out.output.find("secret-hash")) << c.device;
  }
}

// The attack that read a root-only file: the argument exchanged, in a
// loop, between a block device and a link to the secret while the program
// runs. Every run gives the same refusal.
TEST_F(InstalledHelperTest, VerifyLearnsNothingFromALinkSwappedIn) {
  if (access("/dev/loop0", F_OK) != 0) GTEST_SKIP() << "no block device /dev/loop0 to swap with";
  runner_.file("image.iso", secretText());
  ASSERT_EQ(0, symlink("/dev/loop0", path("device").c_str()));
  ASSERT_EQ(0, symlink(path("secret").c_str(), path("other").c_str()));
  RunResult out;
  {
    Swapper swapper(path("device"), path("other"));
    out = asUser(
        "i=0; while [ $i -lt 200 ]; do ./Velverify image.iso device; echo \"rc=$?\"; i=$((i+1)); done");
  }
  EXPECT_EQ(200, countLines(out.output, "rc=2")) << out.output.substr(0, 2000);
  EXPECT_EQ(200, countLines(out.output, "Verify failed: device is not a CD or DVD drive"));
}

// The source exchanged between a harmless file and the secret, against
// the emulated drive variant installed the same way: the disc holds the
// secret's bytes, so a run that read the secret would end "0 errors".
TEST_F(InstalledHelperTest, VerifySourceIsReadWithTheCallersRightsOnly) {
  runner_.file("disc.img", secretText());
  burn(path("disc.img"));
  runner_.file("source", std::string(65536, 'h'));
  ASSERT_EQ(0, runner_.script("chmod 644 source").status);
  RunResult out;
  {
    Swapper swapper(path("source"), path("secret"));
    out = asUser(
        "i=0; while [ $i -lt 200 ]; do ./Velverify-dummy source /dev/scd0 >/dev/null; echo \"rc=$?\"; "
        "i=$((i+1)); done");
  }
  EXPECT_EQ(0, countLines(out.output, "rc=0")) << out.output.substr(0, 2000);
  EXPECT_EQ(200, countLines(out.output, "rc=1") + countLines(out.output, "rc=2"));
}

// A source directory with links out of it (to the secret, to the folder
// only root may list, to a file the user may read): none is followed,
// each is one error; a link inside the tree is followed.
TEST_F(InstalledHelperTest, VerifyWalkDoesNotLeaveTheTreeThroughALink) {
  runner_.file("data/a.txt", "alpha\n");
  runner_.file("readable.txt", "outside the tree\n");
  ASSERT_EQ(0, symlink(path("secret").c_str(), path("data/shadow").c_str()));
  ASSERT_EQ(0, symlink(path("private").c_str(), path("data/private").c_str()));
  ASSERT_EQ(0, symlink("../readable.txt", path("data/up").c_str()));
  ASSERT_EQ(0, symlink("a.txt", path("data/inside").c_str()));
  // Made as root, the disc holds what the links lead to.
  ASSERT_EQ(0,
            runner_.script("genisoimage -quiet -R -follow-links -o disc.iso data && chmod -R a+rX data").status);
  burn(path("disc.iso"));
  auto out = asUser("./Velverify-dummy data /dev/scd0");
  EXPECT_EQ(1, out.status) << out.output;
  EXPECT_EQ(3, countLines(out.output, "error:")) << out.output;
  for (const char* name : {"shadow", "private", "up"})
    EXPECT_NE("", lineWith(out.output, std::string("error: ") + name + ": a link out of the source"))
        << out.output;
  EXPECT_EQ(std::string::npos, out.output.find("hidden-name")) << out.output;
  EXPECT_EQ(std::string::npos, out.output.find("secret-hash")) << out.output;
}

// setScheduler: another user's process is refused and left as it was; the
// caller's own process at 99 gets the capped priority.
TEST_F(InstalledHelperTest, SchedulerServesTheCallerOnlyBelowTheTop) {
  auto foreign = runner_.script("sleep 30 & p=$!; setpriv --reuid=" + name_ + " --regid=" + name_ +
                             " --clear-groups ./setScheduler $p FIFO 99; echo rc=$?; chrt -p $p; kill $p");
  EXPECT_EQ("rc=1", lineWith(foreign.output, "rc=")) << foreign.output;
  EXPECT_NE("", lineWith(foreign.output, "not yours")) << foreign.output;
  EXPECT_NE("", lineWith(foreign.output, "SCHED_OTHER")) << foreign.output;

  auto own = asUser("sleep 30 & p=$!; ./setScheduler $p FIFO 99; echo rc=$?; chrt -p $p; kill $p");
  EXPECT_EQ("rc=0", lineWith(own.output, "rc=")) << own.output;
  EXPECT_NE("", lineWith(own.output, "SCHED_FIFO")) << own.output;
  EXPECT_NE("", lineWith(own.output, "scheduling priority: 49")) << own.output;
}

}  // namespace
