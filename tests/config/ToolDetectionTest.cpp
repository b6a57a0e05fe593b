// Tool detection: program resolution and root rights, the version checks
// run against stand-ins and against the installed programs, the bus scan with
// its writer keywords and raw devices, the inquiry and the raw device
// check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/ToolDetection.h"
#include "config/ToolFixture.h"
#include "core/Integer.h"

namespace vel::test {
namespace {

class ToolDetectionTest : public ToolFixture {
 protected:
  // A configuration of the folder, simulation off, with `extra` lines.
  std::unique_ptr<Config> configWith(const std::string& extra) {
    return read("homeDir = " + dir_ + "/home\nspoolDir = " + dir_ + "/spool\n" + extra);
  }
  static std::string active(Config& c, const char* name) { return text(c.getActiveValue(name)); }
};

TEST_F(ToolDetectionTest, CheckProgramResolvesThroughPathPrivateCopyAndSimulation) {
  // Nothing is ever put into this directory. It stands first in PATH so that the search has to go
  // on past a directory without the program.
  mkdir((dir_ + "/local").c_str(), 0755);
  mkdir((dir_ + "/home/bin").c_str(), 0755);
  installTool("faketool");
  // Installed from the start, so the first check also shows that the variant is left alone while
  // simulation is off, although the rule allows it.
  installTool("faketool-dummy");
  setenv("PATH", (dir_ + "/local:" + dir_ + "/bin").c_str(), 1);

  auto c = configWith("cdrecordPath = faketool\nsoxPath = faketool\n");
  ToolDetection(*c).checkProgram("cdrecordPath",
                                 ToolDetection::kPrivateCopy | ToolDetection::kSimulationVariant);
  EXPECT_EQ(bin("faketool"), active(*c, "cdrecordPath"));
  EXPECT_FALSE(c->item(c->findItem("cdrecordPath"))->isDefault);

  // The private copy appears only now, so the check above had to use PATH. The same call then has
  // to prefer home/bin, although the value in force is already an absolute path: resolution starts
  // again from the name in the file.
  installToolAt(dir_ + "/home/bin/faketool");
  ToolDetection(*c).checkProgram("cdrecordPath",
                                 ToolDetection::kPrivateCopy | ToolDetection::kSimulationVariant);
  EXPECT_EQ(dir_ + "/home/bin/faketool", active(*c, "cdrecordPath"));
  // The private copy is only looked for under that rule.
  ToolDetection(*c).checkProgram("soxPath", ToolDetection::kNoRule);
  EXPECT_EQ(bin("faketool"), active(*c, "soxPath"));

  // With simulation on, the variant rule turns faketool into faketool-dummy. There is no such file
  // in home/bin, so it is found through PATH, while mkisofsPath, checked without that rule, keeps
  // the plain name and gets the private copy.
  auto simulated = configWith("cdrecordPath = faketool\nmkisofsPath = faketool\nsimulation = on\n");
  ToolDetection(*simulated)
      .checkProgram("cdrecordPath", ToolDetection::kPrivateCopy | ToolDetection::kSimulationVariant);
  EXPECT_EQ(bin("faketool-dummy"), active(*simulated, "cdrecordPath"));
  ToolDetection(*simulated).checkProgram("mkisofsPath", ToolDetection::kPrivateCopy);
  EXPECT_EQ(dir_ + "/home/bin/faketool", active(*simulated, "mkisofsPath"));

  // The value from the file counts, not the one in force before; a program
  // that is nowhere stays as written.
  auto missing = configWith("soxPath = vel-not-installed\n");
  missing->setActiveValue("soxPath", "/somewhere/else");
  ToolDetection(*missing).checkProgram("soxPath", ToolDetection::kNoRule);
  EXPECT_EQ("vel-not-installed", active(*missing, "soxPath"));
  // The missing program that passed quietly under kNoRule is an error once root rights are asked
  // for, because there is no file whose owner and mode could be examined.
  EXPECT_EQ(
      "Cannot find vel-not-installed.",
      thrownBy([&] { ToolDetection(*missing).checkProgram("soxPath", ToolDetection::kRootRights); }).message);

  // An empty PATH entry is the current directory, kept as an absolute
  // path: the tools run in other directories.
  setenv("PATH", (":" + dir_ + "/local").c_str(), 1);
  // The working directory belongs to the whole process, so it is remembered here and restored
  // before the result is compared; later tests would otherwise start in a folder that is about to
  // go away.
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  ASSERT_EQ(0, chdir((dir_ + "/bin").c_str()));
  // The expected path is taken from getcwd rather than built from dir_, since getcwd returns the
  // path with symbolic links resolved and the two can differ.
  char there[4096];
  ASSERT_NE(nullptr, getcwd(there, sizeof there));
  auto relative = configWith("soxPath = faketool\n");
  ToolDetection(*relative).checkProgram("soxPath", ToolDetection::kNoRule);
  EXPECT_EQ(0, chdir(here));
  EXPECT_EQ(std::string(there) + "/faketool", active(*relative, "soxPath"));
}

// A program passes when it belongs to root, has the set-user-ID bit and can be executed by the
// configured group or by others. In the table, plain lacks the bit and notroot has the wrong
// owner. With mode 04750 and file group 24, gid 24 passes and gid 1 does not; mode 04751 lets gid
// 1 in through the execute bit for others.
TEST_F(ToolDetectionTest, RootRightsOfSetUserIdPrograms) {
  const int cdrom = 24;
  const int daemonGroup = 1;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int configGid;
    bool passes;
    // True where the file itself is in order and just the configured group is wrong: the advice is
    // then to change group= instead of running chown and chmod.
    bool groupAdvice;
  } cases[] = {
      {"plain", 0, 0, 0755, cdrom, false, false},
      {"notroot", 65534, cdrom, 04755, cdrom, false, false},
      {"rightgroup", 0, cdrom, 04750, cdrom, true, false},
      {"wronggroup", 0, cdrom, 04750, daemonGroup, false, true},
      {"others", 0, cdrom, 04751, daemonGroup, true, false},
  };
  auto c = configWith("");
  Config::setText(c->group, "cdrom");
  // Any account but root will do here. With uid 0 the owner and mode would not matter, as the last
  // check of this test shows.
  c->uid = 65534;
  for (const Case& t : cases) {
    std::string path = bin(t.name);
    installToolAt(path);
    ASSERT_EQ(0, chown(path.c_str(), t.owner, t.group));
    // The mode has to be set after the owner, because Linux clears the set-user-ID bit of an
    // executable when chown changes it.
    ASSERT_EQ(0, chmod(path.c_str(), t.mode));
    c->gid = t.configGid;
    Thrown thrown = thrownBy([&] { ToolDetection(*c).checkRootRights(path.c_str()); });
    if (t.passes) {
      EXPECT_EQ("", thrown.message) << t.name;
      continue;
    }
    EXPECT_EQ("Cannot run " + path + " as root.", thrown.message) << t.name;
    std::string expected =
        t.groupAdvice
            ? "Try one of\n<ul>\n<li>set <b>group=cdrom</b> in " + path_ + "</li>\n<li>set <b>user=root</b> in " +
                  path_ + "</li></ul>"
            : "Try one of\n<ul>\n<li>run<br>[chown root.cdrom " + path + "<br>\nchmod 4750 " + path +
                  "]</li>\n<li>set <b>user=root</b> in " + path_ + "</li></ul>";
    EXPECT_EQ(expected, thrown.detail) << t.name;
  }
  EXPECT_EQ("Cannot find " + bin("absent") + ".",
            thrownBy([&] { ToolDetection(*c).checkRootRights(bin("absent").c_str()); }).message);
  // Running as root only needs the file.
  c->uid = 0;
  // This is the file the loop left behind with mode 0755, the one refused above for want of the
  // set-user-ID bit.
  EXPECT_EQ("", thrownBy([&] { ToolDetection(*c).checkRootRights(bin("plain").c_str()); }).message);
}

// The run half of the version checks: exit codes and silence reach the
// checks, and the verdicts on a version reach the configuration (the
// parsers themselves: ToolOutputTest).
TEST_F(ToolDetectionTest, VersionChecksOfStandIns) {
  struct Case {
    const char* tool;
    const char* option;
    const char* output;
    int exitCode;
    // An @ in the text stands for the full path of the tool, which lies in the test folder and is
    // not known until the test runs.
    const char* error;  // "" when the check passes
    // A pointer to the member function under test, so that one loop can drive checks of different
    // tools.
    void (ToolDetection::*check)();
  } cases[] = {
      {"mkisofs", "-version", "", 0, "Cannot run mkisofs", &ToolDetection::checkMkisofs},
      {"mkisofs", "-version", "mkisofs 2.01\n", 1, "Error running mkisofs -version",
       &ToolDetection::checkMkisofs},
      {"cdrecord", "-version", "", 0, "can't run cdrecord", &ToolDetection::checkCdrecord},
      {"cdrecord", "-version", "Cdrecord 2.0\n", 2, "error running cdrecord -version",
       &ToolDetection::checkCdrecord},
      {"growisofs", "--version", "growisofs 5.21\n", 0, "", &ToolDetection::checkGrowisofs},
      {"growisofs", "--version", "growisofs 5.1\n", 0, "growisofs 5.1 is to old",
       &ToolDetection::checkGrowisofs},
      {"growisofs", "--version", "dvd tools 5.21\n", 0, "growisofs --version failed",
       &ToolDetection::checkGrowisofs},
      {"mpg123", "--longhelp", "", 0, "cannot run mpg123 (@)", &ToolDetection::checkMpg123},
      {"ogg123", "--version", "", 0, "Cannot run ogg123 (@)", &ToolDetection::checkOgg123},
      {"sox", "-h", "", 0, "Cannot run sox (@)", &ToolDetection::checkSox},
  };
  for (const Case& t : cases) {
    installTool(t.tool);
    // Overwrites the output and exit code of the previous case for the same tool and option, so
    // cases do not leak into one another.
    setOutput(t.tool, t.option, t.output, t.exitCode);
    // The configuration item is named after the tool, for example mkisofs gives mkisofsPath; a new
    // tool in the table has to follow that pattern.
    std::string item = std::string(t.tool) + "Path";
    auto c = configWith(item + " = " + bin(t.tool) + "\n");
    std::string error = t.error;
    size_t at = error.find('@');
    if (at != std::string::npos) error.replace(at, 1, bin(t.tool));
    EXPECT_EQ(error, thrownBy([&] { (ToolDetection(*c).*t.check)(); }).message)
        << t.tool << " printing " << t.output;
  }

  auto c = configWith("growisofsPath = " + bin("growisofs") + "\nmkisofsPath = " + bin("mkisofs") +
                      "\ncdrecordPath = " + bin("cdrecord") + "\n");
  setOutput("growisofs", "--version", "");
  EXPECT_EQ("Install the dvd+rw-tools 5.2 or above and/or adjust <b>growisofsPath</b> in " + path_,
            thrownBy([&] { ToolDetection(*c).checkGrowisofs(); }).detail);
  // The version is not on the first line here: the warning has to be skipped, and the text is cut
  // before the bracket, leaving mkisofs 2.01.
  setOutput("mkisofs", "-version", "warning: .mkisofsrc ignored\nmkisofs 2.01 (Linux)\n");
  ToolDetection(*c).checkMkisofs();
  EXPECT_EQ("mkisofs 2.01", text(c->mkisofsVersion));
  setOutput("cdrecord", "-version", "Cdrecord 2.0 (a build)\n");
  ToolDetection(*c).checkCdrecord();
  EXPECT_EQ("Cdrecord 2.0", text(c->cdrecordVersion)) << "the first line, whatever it says";
}

TEST_F(ToolDetectionTest, AudioToolVersionsAndAdvice) {
  for (const char* tool : {"mpg123", "ogg123", "sox"}) installTool(tool);
  auto c = configWith("mpg123Path = " + bin("mpg123") + "\nogg123Path = " + bin("ogg123") + "\nsoxPath = " +
                      bin("sox") + "\n");
  // The three tools state their versions differently. For mpg123 it is the word after Version on
  // the second line; for ogg123 the text between the program name and the colon is kept, words
  // included; for sox just the number remains.
  setOutput("mpg123", "--longhelp", "mpg123 player\nVersion 0.59r\n");
  setOutput("ogg123", "--version", "ogg123 from vorbis-tools 1.0.1: built today\n");
  setOutput("sox", "-h", "sox: Version 12.17.4\n");
  ToolDetection(*c).checkMpg123();
  ToolDetection(*c).checkOgg123();
  ToolDetection(*c).checkSox();
  EXPECT_EQ("0.59r", text(c->mpg123Version));
  EXPECT_EQ("from vorbis-tools 1.0.1", text(c->ogg123Version));
  EXPECT_EQ("12.17.4", text(c->soxVersion));

  // Silence means the tool could not be run. The advice then offers a second way out besides
  // installing it, which is to switch audio CD support off.
  setOutput("ogg123", "--version", "");
  setOutput("sox", "-h", "");
  EXPECT_EQ("Try one of\n<ul>\n<li>install the vorbis-tools and/or adjust <b>ogg123Path</b> in " + path_ +
                "</li>\n<li>set <b>audioCDSupport=off</b> in " + path_ + "</li></ul>",
            thrownBy([&] { ToolDetection(*c).checkOgg123(); }).detail);
  EXPECT_EQ("Try one of\n<ul>\n<li>install sox and/or adjust <b>soxPath</b> in " + path_ +
                "</li>\n<li>set <b>audioCDSupport=off</b> in " + path_ + "</li></ul>",
            thrownBy([&] { ToolDetection(*c).checkSox(); }).detail);
}

// Needs the real programs on the machine. The versions differ from one installation to the next,
// so the expectations cover their form and not their exact text.
TEST_F(ToolDetectionTest, InstalledProgramsPassTheirChecks) {
  auto c = configWith("DVDSupport = on\n");
  for (const char* item : {"mkisofsPath", "cdrecordPath", "growisofsPath", "mpg123Path", "ogg123Path", "soxPath"}) {
    // Replaces the names by the paths found through PATH before the checks run the programs.
    ToolDetection(*c).checkProgram(item, ToolDetection::kNoRule);
  }
  for (auto check : {&ToolDetection::checkMkisofs, &ToolDetection::checkCdrecord,
                     &ToolDetection::checkGracetime, &ToolDetection::checkGrowisofs,
                     &ToolDetection::checkMpg123, &ToolDetection::checkOgg123, &ToolDetection::checkSox}) {
    EXPECT_EQ("", thrownBy([&] { (ToolDetection(*c).*check)(); }).message);
  }
  EXPECT_EQ(0u, text(c->mkisofsVersion).find("mkisofs ")) << text(c->mkisofsVersion);
  EXPECT_NE("cdrecord", text(c->cdrecordVersion));
  // The value set by checkGracetime in the loop above, which means that the installed cdrecord
  // must list the option in its help.
  EXPECT_EQ(2, c->getActiveInt("gracetime"));
  EXPECT_EQ(0u, text(c->ogg123Version).find("from vorbis-tools ")) << text(c->ogg123Version);
  // The cast is needed because isdigit is undefined for negative char values. An empty version
  // fails the test too, as its first character is then the terminating zero.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text(c->soxVersion)[0]))) << text(c->soxVersion);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text(c->mpg123Version)[0]))) << text(c->mpg123Version);
}

TEST_F(ToolDetectionTest, GracetimeOnlyWhenCdrecordOffersIt) {
  installTool("cdrecord");
  auto c = configWith("cdrecordPath = " + bin("cdrecord") + "\ngracetime = 5\n");
  // The help is printed with exit code 1 in both halves of this test, and the check must not take
  // that for a failure. Without gracetime= in the text, the configured 5 stays.
  setOutput("cdrecord", "-help", "\tspeed=#\tset speed\n", 1);
  ToolDetection(*c).checkGracetime();
  EXPECT_EQ(5, c->getActiveInt("gracetime"));
  setOutput("cdrecord", "-help", "\tgracetime=#\tset the grace time\n", 1);
  ToolDetection(*c).checkGracetime();
  // Once the option is offered, 2 replaces even a value written in the configuration file.
  EXPECT_EQ(2, c->getActiveInt("gracetime"));
  EXPECT_FALSE(c->item(c->findItem("gracetime"))->isDefault);
}

// Raw device numbers follow the order of the drives in the scan, not their bus numbers. In the
// last case 0,6,0 comes first and gets number 0, and 0,7,0 gets number 1. The heading in the bad
// line case takes no number, so 0,5,0 gets 0.
TEST_F(ToolDetectionTest, BusScanFillsTheDriveTables) {
  installCdrecord("cdrecord");
  struct Case {
    const char* name;
    const char* configLines;
    const char* scan;
    int exitCode;
    const char* error;
    std::vector<std::string> readers;  // specification, product, raw device number
    std::vector<std::string> writers;  // specification, raw device number
  } cases[] = {
      {"auto lists", "", kScanWithReaderAndWriter, 0, "", {"0,0,0", "CD-ROM XM-6201B ", "0"}, {"0,1,0", "1"}},
      {"configured writer", "CDwriter = 0,1,0\n", kScanWithReaderAndWriter, 0, "",
       {"0,0,0", "CD-ROM XM-6201B ", "0"}, {"0,1,0", "1"}},
      {"configured writer missing", "CDwriter = 0,4,0\n", kScanWithReaderAndWriter, 0, "Cannot find writer 0,4,0",
       {}, {}},
      {"configured reader missing", "CDROM = 1,0,0\n", kScanWithReaderAndWriter, 0, "Cannot find reader 1,0,0",
       {}, {}},
      {"no writer", "", "\t0,0,0\t  0) 'ATAPI   ' 'CD-ROM XM-6201B ' '1.00' Removable CD-ROM\n", 0,
       "Cannot autodetect the CDwriter.", {}, {}},
      {"scan fails", "", kScanWithReaderAndWriter, 255, "error running cdrecord -scanbus", {}, {}},
      // A line without bus numbers is passed over and does not count.
      {"bad line", "",
       "CD-ROM drives:\n\t0,5,0\t  5) 'PLEXTOR ' 'PX-W1210S       ' '1.01' Removable CD-ROM\n", 0, "", {},
       {"0,5,0", "0"}},
      // A writer keyword inside a CD-ROM product does not make a writer;
      // with detected readers an unused writer serves as a reader.
      {"writer as reader", "CDwriter = 0,6,0\n",
       "\t0,6,0\t  6) 'X       ' 'DVD-RW CDROM    ' '1.0' Removable CD-ROM\n"
       "\t0,7,0\t  7) 'HP      ' 'CD-Writer+ 9100 ' '1.0' Removable CD-ROM\n",
       0, "", {"0,7,0", "CD-Writer+ 9100 ", "1"}, {"0,6,0", "0"}},
  };
  for (const Case& t : cases) {
    setOutput("cdrecord", "-scanbus", t.scan, t.exitCode);
    auto c = configWith(std::string("cdrecordPath = ") + bin("cdrecord") + "\n" + t.configLines);
    // The configuration must be free of errors before the scan, so that a message caught below
    // comes from findDrives.
    ASSERT_EQ("", error(*c)) << t.name;
    Thrown thrown = thrownBy([&] { ToolDetection(*c).findDrives(); });
    EXPECT_EQ(t.error, thrown.message) << t.name;
    // The drive tables are not examined after a failure; such cases leave their expected lists
    // empty.
    if (!thrown.message.empty()) continue;
    // An ASSERT, since entry 0 is read below and means nothing if the count is wrong.
    ASSERT_EQ(t.readers.empty() ? 0 : 1, c->numberOfReaders) << t.name;
    if (!t.readers.empty()) {
      EXPECT_EQ(t.readers[0], text(c->readers[0])) << t.name;
      EXPECT_EQ(t.readers[1], text(c->readerType[0])) << t.name;
      EXPECT_EQ(rawDevice(std::stoi(t.readers[2])), text(c->readerRawDevice[0])) << t.name;
    }
    ASSERT_EQ(1, c->numberOfWriters) << t.name;
    EXPECT_EQ(t.writers[0], text(c->writers[0])) << t.name;
    EXPECT_EQ(rawDevice(std::stoi(t.writers[1])), text(c->writerRawDevice[0])) << t.name;
    EXPECT_EQ(dir_ + "/spool/cdimage0.iso", text(c->imageFile[0])) << t.name;
    // The bus scan does not describe the writer; that is left to inquire, tested further down.
    EXPECT_EQ("unknown", text(c->writerType[0])) << t.name;
  }

  setOutput("cdrecord", "-scanbus", kScanWithReaderAndWriter, 1);
  auto c = configWith("cdrecordPath = " + bin("cdrecord") + "\n");
  Thrown thrown = thrownBy([&] { ToolDetection(*c).findDrives(); });
  // Position 0 means the detail has to begin with this text; what follows the start of the link is
  // not compared.
  EXPECT_EQ(0u, thrown.detail.find("Do you use SuSE Linux 8.2?\n<br>\n-> Use a cdrecord without the <b>resmgr</b> "
                                   "patch!\n<a href="))
      << thrown.detail;
}

TEST_F(ToolDetectionTest, ScanOfMoreDrivesThanTheTablesHold) {
  installCdrecord("cdrecord");
  std::string scan;
  // Target numbers run with the line numbers, so table index, bus address and raw device number
  // all agree: entry 9 must be 1,9,0 with device 9. The drives beyond kMaxDrives are dropped
  // without an error.
  for (int i = 0; i < 14; i++) {
    scan += "\t1," + std::to_string(i) + ",0\t  1) 'YAMAHA  ' 'CRW8424S        ' '1.0j' Removable CD-ROM\n";
  }
  setOutput("cdrecord", "-scanbus", scan);
  auto c = configWith("cdrecordPath = " + bin("cdrecord") + "\n");
  ToolDetection(*c).findDrives();
  EXPECT_EQ(Config::kMaxDrives, c->numberOfWriters);
  EXPECT_EQ("1,9,0", text(c->writers[9]));
  EXPECT_EQ(rawDevice(9), text(c->writerRawDevice[9]));
}

// The description joins vendor, product and revision. In the first case the padding of the vendor
// and product goes and YAMAHA CRW8424S 1.0j remains; the revision keeps its padding, so '1.0 ' in
// the second case ends in a blank.
TEST_F(ToolDetectionTest, InquiryDescribesTheWriter) {
  installCdrecord("cdrecord");
  struct Case {
    const char* output;
    int exitCode;
    const char* description;
    const char* error;
  } cases[] = {
      {kYamahaInquiry, 0, "YAMAHA CRW8424S 1.0j", ""},
      {"Vendor_info    : 'YAMAHA  '\nIdentifikation : 'CRW8424S        '\nRevision       : '1.0 '\n", 0,
       "YAMAHA CRW8424S 1.0 ", ""},
      // The installed cdrecord spells the product field this way.
      {"Vendor_info    : 'HL-DT-ST'\nIdentification : 'DVDRAM GH24NSD1 '\nRevision       : 'LG00'\n", 0,
       "HL-DT-ST' DVDRAM LG00", ""},
      {kYamahaInquiry, 1, "unknown", "error running cdrecord dev=0,1,0 -inq"},
  };
  for (const Case& t : cases) {
    setOutput("cdrecord", "-inq", t.output, t.exitCode);
    auto c = configWith("cdrecordPath = " + bin("cdrecord") + "\n");
    // Has to come before inquire: it fills writer entry 0 with 0,1,0, the address the inquiry
    // passes as dev=.
    ToolDetection(*c).findDrives();
    EXPECT_EQ(t.error, thrownBy([&] { ToolDetection(*c).inquire(0); }).message) << t.output;
    EXPECT_EQ(t.description, text(c->writerType[0])) << t.output;
    // A failed inquiry leaves the writer marked as not inquired and its type at unknown, even when
    // the output itself was complete.
    EXPECT_EQ(*t.error == '\0' ? 1 : 0, c->writerInquired[0]) << t.output;
  }
  EXPECT_NE(std::string::npos, argsOf("cdrecord").find("dev=0,1,0 -inq\n"));
}

TEST_F(ToolDetectionTest, RawDevicesMustExistAndBeUsable) {
  auto c = configWith("");
  // The writer is entered by hand instead of by a scan, so that its raw device can be a path
  // inside the test folder.
  c->numberOfWriters = 1;
  std::string device = dir_ + "/scd0";
  Config::setText(c->writerRawDevice[0], device.c_str());
  EXPECT_EQ("The raw device " + device + " does not exist!",
            thrownBy([&] { ToolDetection(*c).checkRawDevices(); }).message);
  // In simulation the same missing device is accepted.
  auto simulated = configWith("simulation = on\n");
  simulated->numberOfWriters = 1;
  Config::setText(simulated->writerRawDevice[0], device.c_str());
  EXPECT_EQ("", thrownBy([&] { ToolDetection(*simulated).checkRawDevices(); }).message);

  // An ordinary file is enough here, because the check looks at existence and access and not at
  // the type of the file.
  writeFile(device, "");
  chmod(device.c_str(), 0600);
  EXPECT_EQ("", thrownBy([&] { ToolDetection(*c).checkRawDevices(); }).message);
  // Set before the fork, so the child sees it; the name returns in the chown line of the advice.
  Config::setText(c->user, "nobody");
  // Runs in a child because a process that has given up root cannot get it back. The child has its
  // own memory, so the message and detail travel back through the pipe as one string with a bar
  // between them, and the comparison is made in the parent, where a failure is recorded.
  std::string seen = asNobody([&](int out) {
    Thrown thrown = thrownBy([&] { ToolDetection(*c).checkRawDevices(); });
    send(out, thrown.message + "|" + thrown.detail);
  });
  EXPECT_EQ("Cannot read and write the raw device " + device +
                "!|Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown nobody " + device +
                "\n$ chmod u+rw " + device + "</pre></td></tr></table>",
            seen);
}

}  // namespace
}  // namespace vel::test
