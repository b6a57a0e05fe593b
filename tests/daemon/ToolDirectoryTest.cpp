// The private tool copies, made as root: owner, group and modes of the
// copy and its directory, the simulation variant, programs that are not
// installed, paths with blanks and shell characters, and links planted
// where the copy goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/TempDir.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/ToolDirectory.h"
#include "support/ErrorOf.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

using test::errorOf;
using test::fileExists;
using test::readFile;

// The stream is a temporary, so the text is flushed and the file closed before chmod runs. chmod
// ignores the umask, so the script ends up with exactly 0755.
void makeProgram(const std::string& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
  chmod(path.c_str(), 0755);
}

// Each test works on its own temporary home folder. The configuration and PATH belong to the whole
// process, so SetUp saves what the tests change and TearDown puts it back for whichever test runs
// next.
class ToolDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = vel::test::makeTempDir("vel-tooldir-");
    ASSERT_FALSE(pattern.empty());
    dir_ = pattern;
    home_ = dir_ + "/home";
    ASSERT_EQ(0, mkdir(home_.c_str(), 0755));
    Config::setText(savedHome_, config.homeDir);
    Config::setText(savedGroup_, config.group);
    // Kept as a string of its own, because the tests overwrite this setting.
    savedCdrecord_ = config.getActiveValue("cdrecordPath").c_str();
    savedPath_ = getenv("PATH");
    Config::setText(config.homeDir, home_.c_str());
    Config::setText(config.group, "cdrom");
  }
  void TearDown() override {
    Config::setText(config.homeDir, savedHome_);
    Config::setText(config.group, savedGroup_);
    config.setActiveValue("cdrecordPath", savedCdrecord_.c_str());
    setenv("PATH", savedPath_.c_str(), 1);
    Config::setText(savedHome_, nullptr);
    Config::setText(savedGroup_, nullptr);
    EXPECT_EQ(test::removeFolder(dir_), "");
  }
  std::string privateCopy(const std::string& name) const { return home_ + "/bin/" + name; }
  // Expects a set-user-ID root copy for group cdrom in a directory of mode 755.
  void expectPrivateCopy(const std::string& name, const std::string& original) const {
    // lstat, not stat: a link left in the copy's place must fail the regular file check, even if
    // its target would pass all the others.
    struct stat info;
    ASSERT_EQ(0, lstat(privateCopy(name).c_str(), &info)) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    EXPECT_EQ(0u, info.st_uid) << name;
    // Debian reserves the fixed number 24 for this group, which SetUp put into config.group.
    EXPECT_EQ(24u, info.st_gid) << name;  // cdrom
    // Set-user-ID, everything for the owner, execute only for the group and nothing for others.
    // The mask strips the file type bits from st_mode.
    EXPECT_EQ(04710u, info.st_mode & 07777) << name;
    EXPECT_EQ(readFile(original), readFile(privateCopy(name))) << name;
    ASSERT_EQ(0, stat((home_ + "/bin").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
  }

  std::string dir_;
  std::string home_;
  char* savedHome_ = nullptr;
  char* savedGroup_ = nullptr;
  std::string savedCdrecord_;
  std::string savedPath_;
};

TEST_F(ToolDirectoryTest, InstalledProgramBecomesASetUserIdCopy) {
  config.setActiveValue("cdrecordPath", "cdrecord");
  prepareTool("cdrecordPath", false);
  expectPrivateCopy("cdrecord", "/usr/bin/cdrecord");
  // A second start replaces the copy with a fresh one.
  ASSERT_EQ(0, chmod(privateCopy("cdrecord").c_str(), 0777));
  prepareTool("cdrecordPath", false);
  expectPrivateCopy("cdrecord", "/usr/bin/cdrecord");
}

TEST_F(ToolDirectoryTest, SimulationPreparesTheDummyVariant) {
  std::string tools = dir_ + "/tools";
  ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
  // The two scripts differ in their text, so comparing contents shows which one was copied.
  makeProgram(tools + "/veltool", "echo real");
  makeProgram(tools + "/veltool-dummy", "echo dummy");
  // The new folder goes in front, and the old PATH stays behind it for other programs.
  setenv("PATH", (tools + ":" + savedPath_).c_str(), 1);
  config.setActiveValue("cdrecordPath", "veltool");
  prepareTool("cdrecordPath", true);
  expectPrivateCopy("veltool-dummy", tools + "/veltool-dummy");
  EXPECT_FALSE(fileExists(privateCopy("veltool")));
}

TEST_F(ToolDirectoryTest, MissingProgramLeavesTheDirectoryUntouched) {
  config.setActiveValue("cdrecordPath", "vel-not-installed");
  // None of the three calls may throw or create the bin folder; one check at the end covers them
  // all.
  prepareTool("cdrecordPath", false);
  config.setActiveValue("cdrecordPath", "/usr/bin");  // a directory
  prepareTool("cdrecordPath", false);
  config.setActiveValue("cdrecordPath", "/dev/null");  // a device, not a program
  prepareTool("cdrecordPath", false);
  EXPECT_FALSE(fileExists(home_ + "/bin"));
}

TEST_F(ToolDirectoryTest, BlanksAndShellCharactersArePassedWhole) {
  // Put unquoted into a shell command, this name would split at the blanks and run both touch
  // commands.
  std::string tools = dir_ + "/a b;touch pwned $(touch pwned2)";
  ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
  std::string program = tools + "/my tool;x";
  makeProgram(program, "echo odd");
  config.setActiveValue("cdrecordPath", program.c_str());
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  // A stray touch with a relative name would then leave its file in dir_, where the checks below
  // look.
  ASSERT_EQ(0, chdir(dir_.c_str()));
  prepareTool("cdrecordPath", false);
  EXPECT_EQ(0, chdir(here));
  expectPrivateCopy("my tool;x", program);
  EXPECT_FALSE(fileExists(dir_ + "/pwned"));
  EXPECT_FALSE(fileExists(dir_ + "/pwned2"));
  EXPECT_FALSE(fileExists(home_ + "/bin/pwned"));
}

TEST_F(ToolDirectoryTest, PlantedLinksAreNotFollowed) {
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep me\n";
  chmod(victim.c_str(), 0600);
  ASSERT_EQ(0, mkdir((home_ + "/bin").c_str(), 0777));
  ASSERT_EQ(0, symlink(victim.c_str(), privateCopy("cdrecord").c_str()));
  config.setActiveValue("cdrecordPath", "/usr/bin/cdrecord");
  prepareTool("cdrecordPath", false);
  expectPrivateCopy("cdrecord", "/usr/bin/cdrecord");
  struct stat info;
  // Writing, or changing the mode, through the link would show up here in the target.
  ASSERT_EQ(0, stat(victim.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ("keep me\n", readFile(victim));

  // The private directory itself swapped for a link: nothing is written.
  std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  // mkdir's mode is cut by the umask; chmod sets the full 0777, so a mode change made through the
  // link is noticed below.
  ASSERT_EQ(0, chmod(elsewhere.c_str(), 0777));
  // symlink fails on an existing name, so the folder from the first half has to go.
  ASSERT_EQ(test::removeFolder(home_ + "/bin"), "");
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (home_ + "/bin").c_str()));
  prepareTool("cdrecordPath", false);
  EXPECT_FALSE(fileExists(elsewhere + "/cdrecord"));
  ASSERT_EQ(0, stat(elsewhere.c_str(), &info));
  EXPECT_EQ(0777u, info.st_mode & 07777);
}

TEST_F(ToolDirectoryTest, UnknownOrWrongItemsRaiseTheConfigurationError) {
  // The first name is no setting at all; the second is refused with a different message, so the
  // two cases are told apart.
  struct Case {
    const char* item;
    const char* message;
  } cases[] = {{"nosuchPath", "nosuchPath does not exist"}, {"simulation", "invalid item in getActiveValue"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.message, errorOf([&] { prepareTool(c.item, false); })) << c.item;
  }
}

}  // namespace
}  // namespace vel
