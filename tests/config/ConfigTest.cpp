// Reading the configuration file: grammar, plain settings, registered
// items, errors and their "error in" text, device lists, user and group.
#include <climits>
#include <cstring>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/LogSettings.h"
#include "config/ConfigFixture.h"
#include "core/Boolean.h"
#include "core/Integer.h"
#include "core/Log.h"
#include "support/ErrorOf.h"
#include "support/TestEnvironment.h"

namespace vel::test {
namespace {

using Check = std::function<void(Config&)>;

// One configuration file and what reading it must give. A case can expect an error and still check
// values, since a rejected line leaves the former value in force.
struct FileCase {
  const char* file;
  int errorLine;  // 0: the file reads without error
  // The entry as the error quotes it: name, one equals sign and value, without the blanks around
  // them. "nosuch = 1" is quoted as nosuch=1, and a bare "laser" as laser= with an empty value.
  const char* entry;
  const char* reason;
  // Left null where the error text is all there is to check.
  Check check;
};

// The count is asserted first, so that the loop reads no entries beyond those the reader filled
// in. A failed assert leaves only this helper, not the test that called it.
void expectWriters(Config& c, std::vector<std::string> expected) {
  ASSERT_EQ(c.numberOfWriters, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); i++) EXPECT_STREQ(c.writers[i], expected[i].c_str()) << i;
}

// The same check for the reader list, which has its own array and count.
void expectReaders(Config& c, std::vector<std::string> expected) {
  ASSERT_EQ(c.numberOfReaders, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); i++) EXPECT_STREQ(c.readers[i], expected[i].c_str()) << i;
}

// The loop includes kMaxDrives itself, so the list has one drive more than fits: 0,0,0;0,1,0; and
// so on up to 0,10,0.
std::string elevenDrives() {
  std::string list = "CDwriters = ";
  for (int i = 0; i <= Config::kMaxDrives; i++) list += (i ? ";0," : "0,") + std::to_string(i) + ",0";
  return list + "\n";
}

// Plain settings and registered items follow different rules. A plain setting may be repeated and
// the last good line wins, as with defaultSpeed 5 and then 7; a registered item such as portNo
// refuses a second line and keeps the first value. Plain integers accept a plus sign and stop at
// the limits of int, and reservedMBytes has a floor of 10. logVerbose raises logLevel to at least
// 4: 1 becomes 4, but 9 stays. In device lists the entries before a bad one are kept, although the
// line is reported.
const FileCase kFileCases[] = {
    // Grammar: the same pair in every accepted spelling.
    {"defaultSpeed=7\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"defaultSpeed = 7\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"defaultSpeed 7\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"\t defaultSpeed\t== \t7 \t\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"DEFAULTSPEED=7\r\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"defaultSpeed=7", 0, "", "", [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"# note\n\n  \t \ndefaultSpeed=5\ndefaultSpeed=7\n", 0, "", "",
     [](Config& c) { EXPECT_EQ(c.defaultSpeed, 7); }},
    {"organization =  My  Org \t \n", 0, "", "", [](Config& c) { EXPECT_STREQ(c.organization, "My  Org"); }},
    {"organization\n", 0, "", "", [](Config& c) { EXPECT_STREQ(c.organization, ""); }},
    {"   # note\n", 1, "#=note", "unknown symbol", nullptr},
    {"=abc\n", 1, "=abc", "unknown symbol", nullptr},
    {"nosuch = 1\n", 1, "nosuch=1", "unknown symbol", nullptr},
    {"\x01\xff\xfe=\x80\n", 1, "\x01\xff\xfe=\x80", "unknown symbol", nullptr},
    // Plain integers.
    {"maxOpenSessions = 5\nmaxOpenSessions = AUTO\n", 0, "", "",
     [](Config& c) { EXPECT_EQ(c.maxOpenSessions, 0); }},
    {"maxOpenSessions = 3x\n", 1, "maxOpenSessions=3x", "invalid integer value",
     [](Config& c) { EXPECT_EQ(c.maxOpenSessions, 0); }},
    {"maxCopies = 1 2\n", 1, "maxCopies=1 2", "invalid integer value", nullptr},
    {"maxCopies = -\n", 1, "maxCopies=-", "invalid integer value", nullptr},
    {"maxCopies = +7\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.maxCopies, 7); }},
    {"maxCopies =\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.maxCopies, 0); }},
    {"maxCopies = 99999999999\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.maxCopies, INT_MAX); }},
    {"maxCopies = -99999999999\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.maxCopies, INT_MIN); }},
    {"defaultSpeed=6\ndefaultSpeed=7x\n", 2, "defaultSpeed=7x", "invalid integer value",
     [](Config& c) { EXPECT_EQ(c.defaultSpeed, 6); }},
    {"reservedMBytes = 5\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.reservedMBytes, 10); }},
    {"reservedMBytes = 25\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.reservedMBytes, 25); }},
    {"statusPortNo = 8080\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.statusPortNo, 8080); }},
    {"statusPortNo = 70000\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.statusPortNo, 70000 - 65536); }},
    {"statusPortNo = -1\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.statusPortNo, 65535); }},
    // Flags and the log flags.
    {"laser = Off\nburnProof = 1\n", 0, "", "", [](Config& c) {
       // Flag values ignore case, and 1 counts as on.
       EXPECT_FALSE(c.laser);
       EXPECT_TRUE(c.burnProof);
     }},
    {"laser\n", 1, "laser=", "invalid boolean", [](Config& c) { EXPECT_TRUE(c.laser); }},
    {"logVerbose = yes\n", 1, "logVerbose=yes", "invalid boolean", [](Config& c) { EXPECT_EQ(c.logLevel, 1); }},
    {"logLevel = 1\nlogVerbose = TRUE\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.logLevel, 4); }},
    {"logLevel = 9\nlogVerbose = TRUE\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.logLevel, 9); }},
    {"logLevel = 1\nlogSubProcess = on\nlogRequests = on\n", 0, "", "",
     [](Config& c) { EXPECT_EQ(c.logLevel, 5); }},
    {"logLevel = 2\nlogRequests = off\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.logLevel, 2); }},
    // Optional texts: an empty value means none.
    {"eMailOnError = ops@example.org\nlogoURL = /logo.png\n", 0, "", "", [](Config& c) {
       // Both are null pointers rather than empty strings when no value is set, as the next case
       // shows for eMailOnError.
       EXPECT_STREQ(c.eMailOnError, "ops@example.org");
       EXPECT_STREQ(c.logoURL, "/logo.png");
     }},
    {"eMailOnError = ops@example.org\neMailOnError =\n", 0, "", "",
     [](Config& c) { EXPECT_EQ(c.eMailOnError, nullptr); }},
    // The accounts file follows accountsDir, which must name a directory.
    {"accountsDir = /var/lib/Velserver/\n", 0, "", "", [](Config& c) {
       // The slash at the end is not doubled when the file name is added, while accountsDir itself
       // keeps the text as written.
       EXPECT_STREQ(c.accountsFile, "/var/lib/Velserver/accounts");
       EXPECT_STREQ(c.accountsDir, "/var/lib/Velserver/");
     }},
    {"accountsDir = /\n", 0, "", "", [](Config& c) { EXPECT_STREQ(c.accountsFile, "/accounts"); }},
    {"accountsDir =\n", 1, "accountsDir=", "accountsDir must name a directory",
     [](Config& c) { EXPECT_EQ(c.accountsDir, nullptr); }},
    {"maxIdleSeconds = 30\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.maxIdleSeconds, 30); }},
    {"", 0, "", "", [](Config& c) { EXPECT_EQ(c.maxIdleSeconds, 600); }},
    // Registered items.
    {"gracetime = 0x5\n", 1, "gracetime=0x5", "invalid integer <0x5>",
     [](Config& c) { EXPECT_EQ(c.getActiveInt("gracetime"), 9); }},
    {"gracetime = -3\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.getActiveInt("gracetime"), -3); }},
    {"gracetime =\n", 0, "", "", [](Config& c) { EXPECT_EQ(c.getActiveInt("gracetime"), 0); }},
    {"simulation = yes\n", 1, "simulation=yes", "invalid boolean",
     [](Config& c) { EXPECT_FALSE(c.getActiveBoolean("simulation")); }},
    {"# one\n\nportNo = 12412\n#\n\n\n\n\nPORTNO=12413\n", 9, "PORTNO=12413", "PORTNO already set in line 3",
     [](Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 12412); }},
    {"cdrecordPath = /opt/cd record \n", 0, "", "", [](Config& c) {
       // Blanks inside a value belong to it; only those at its ends are dropped.
       EXPECT_EQ(text(c.getActiveValue("cdrecordPath")), "/opt/cd record");
       EXPECT_EQ(text(c.getConfigValue("CDRECORDPATH")), "/opt/cd record");
       // The file changes the active and the configured value; the built-in default stays readable
       // beside them.
       EXPECT_EQ(text(c.getDefaultValue("cdrecordpath")), "cdrecord");
     }},
    // Retired names.
    {"speed = 4\n", 1, "speed=4", "use defaultSpeed and maxSpeed", nullptr},
    {"imageFile = x\n", 1, "imageFile=x", "now internal, remove line", nullptr},
    {"mkisofsMArg = -M\n", 1, "mkisofsMArg=-M", "now internal, remove line", nullptr},
    {"maxStoreMBs = 9\n", 1, "maxStoreMBs=9", ": use maxMBytesInSpoolDir (see Velserver/config.eg)", nullptr},
    // Device lists.
    {"CDwriters = 0,1,0; 0,4,0\n", 0, "", "", [](Config& c) { expectWriters(c, {"0,1,0", "0,4,0"}); }},
    {"CDwriters = 0;1\n", 1, "CDwriters=0;1", "invalid value", [](Config& c) { expectWriters(c, {}); }},
    {"CDwriters = auto\n", 0, "", "", [](Config& c) { expectWriters(c, {}); }},
    {"CDwriter = 1,2,3 ATAPI; 00,+4,0,9\ncdrecordDevArg=2,0,0\n", 0, "", "",
     [](Config& c) { expectWriters(c, {"1,2,3", "0,4,0", "2,0,0"}); }},
    {"CDROM = 0,1,0\nCDROMs = 0,2,0; bad; 0,3,0\n", 2, "CDROMs=0,2,0; bad; 0,3,0", "invalid value",
     [](Config& c) { expectReaders(c, {"0,1,0", "0,2,0"}); }},
    {"CDROMs = 0,1,0;\n", 1, "CDROMs=0,1,0;", "invalid value", [](Config& c) { expectReaders(c, {"0,1,0"}); }},
    {"CDROMs =\n", 1, "CDROMs=", "invalid value", [](Config& c) { expectReaders(c, {}); }},
};

// Gives the file reading tests their own suite name; the folder and the helpers come from the
// fixture.
class ConfigFileTest : public ConfigFixture {};

// Each case builds a new Config, so no value carries over from the case before, although all of
// them write to the same path. The case with an empty file is really read from the default file
// that replaces it.
TEST_F(ConfigFileTest, EachLineIsAppliedOrRejectedWithItsExactError) {
  for (const FileCase& test : kFileCases) {
    SCOPED_TRACE(test.file);
    auto c = read(test.file);
    // With errorLine 0 the entry and reason are ignored and no pending error may exist.
    EXPECT_EQ(error(*c), test.errorLine ? lineError(test.errorLine, test.entry, test.reason) : "");
    if (test.check) test.check(*c);
  }
}

// A list that is too long is an error of the whole line, yet the drives that fitted stay in use,
// just as the entries before a malformed one do.
TEST_F(ConfigFileTest, AnEleventhDriveRejectsTheLineAndKeepsTheFirstTen) {
  auto c = read(elevenDrives());
  std::string entry = elevenDrives().substr(0, elevenDrives().size() - 1);
  // Turns the file line into the quoted form: the line end was cut off above, and the blanks
  // around the equals sign go here.
  entry.replace(entry.find(" = "), 3, "=");
  EXPECT_EQ(error(*c), lineError(1, entry, "invalid value"));
  ASSERT_EQ(c->numberOfWriters, Config::kMaxDrives);
  EXPECT_STREQ(c->writers[9], "0,9,0");
}

TEST_F(ConfigFileTest, OnlyTheFirstErrorIsReportedAndLoggedWhileEveryGoodLineApplies) {
  std::string logDir = dir_ + "/logs";
  ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
  std::string savedLogDir = config.logDir;
  // The log directory is changed only while the logger opens its file. The file stays open after
  // the old directory is put back, so the messages of the read below still land in the test's own
  // folder.
  useLogDir(logDir.c_str());
  logger.open(false);
  useLogDir(savedLogDir.c_str());
  auto c = read("defaultSpeed = 3\nspeed = 4\nmaxSpeed = 12\nbogus = 1\nmaxCopies = 2\n");
  EXPECT_EQ(error(*c), lineError(2, "speed=4", "use defaultSpeed and maxSpeed"));
  EXPECT_EQ(c->defaultSpeed, 3);
  EXPECT_EQ(c->maxSpeed, 12);
  EXPECT_EQ(c->maxCopies, 2);
  std::string log = fileContents(logDir + "/log");
  EXPECT_NE(log.find(" L1 " + lineError(2, "speed=4", "use defaultSpeed and maxSpeed") + "\n"), std::string::npos)
      << log;
  // The second bad line leaves no trace in the log.
  EXPECT_EQ(log.find("bogus"), std::string::npos) << log;
}

// A line is read in pieces of at most 1023 characters, and each piece is parsed and counted as a
// line of its own. Line numbers in errors after an overlong line are therefore higher than those
// an editor shows.
TEST_F(ConfigFileTest, LongLinesAreReadInPiecesThatCountAsLines) {
  // 5000 characters: pieces of 1023 make lines 1 to 5, the next line is 6.
  auto c = read(std::string(5000, 'x') + "\nmaxSpeed = 12\n");
  // The 5000 characters make four pieces of 1023 and one of 908. All five are unknown names, and
  // the first is the one reported. The good setting after them still applies.
  EXPECT_EQ(error(*c), lineError(1, std::string(1023, 'x') + "=", "unknown symbol"));
  EXPECT_EQ(c->maxSpeed, 12);

  std::string prefix = "organization = ";
  c = read(prefix + std::string(2000, 'o') + "\nmaxSpeed=13\n");
  EXPECT_EQ(std::string(c->organization), std::string(1023 - prefix.size(), 'o'));
  EXPECT_EQ(error(*c), lineError(2, std::string(2000 - (1023 - prefix.size()), 'o') + "=", "unknown symbol"));
  EXPECT_EQ(c->maxSpeed, 13);
}

// An item keeps three values apart: the default, the one from the file and the one in force. The
// line number starts at -1 and is set by the read; here it is 2, because the blank line counts.
TEST_F(ConfigFileTest, RegisteredItemsTakeTheFileValueAndTheLine) {
  auto c = read("\nsimulation = on\n");
  ASSERT_EQ(error(*c), "");
  ConfigItem* simulation = c->item(c->findItem("SIMULATION"));
  // The cast is not checked at run time, so it is right only for an item registered as a boolean.
  EXPECT_TRUE(static_cast<Boolean*>(simulation->activeValue)->booleanValue());
  EXPECT_TRUE(static_cast<Boolean*>(simulation->configValue)->booleanValue());
  EXPECT_FALSE(static_cast<Boolean*>(simulation->defaultValue)->booleanValue());
  EXPECT_FALSE(simulation->isDefault);
  EXPECT_EQ(simulation->line, 2);
  ConfigItem* port = c->item(c->findItem("portNo"));
  // An item the file does not mention keeps its mark as default and has no line.
  EXPECT_TRUE(port->isDefault);
  EXPECT_EQ(port->line, -1);
}

// A read starts from the values already in force, not from the built-in ones, so deleting a line
// does not bring back the default. Only the drive lists and the line numbers are cleared.
TEST_F(ConfigFileTest, RereadingKeepsValuesOfRemovedLinesAndForgetsTheirLineNumbers) {
  auto c = read("portNo = 1000\ndefaultSpeed = 7\nCDwriters = 0,1,0\n");
  ASSERT_EQ(error(*c), "");
  writeFile(path_, "maxSpeed = 16\n");
  reread(*c);
  EXPECT_EQ(error(*c), "");
  EXPECT_EQ(c->getActiveInt("portNo"), 1000);
  // The mark says that the last read did not set the item, not that its value equals the default:
  // the port is still 1000 here.
  EXPECT_TRUE(c->item(c->findItem("portNo"))->isDefault);
  EXPECT_EQ(c->defaultSpeed, 7);
  EXPECT_EQ(c->maxSpeed, 16);
  EXPECT_EQ(c->numberOfWriters, 0);  // the lists start empty at every read
  writeFile(path_, "portNo = 1001\n");
  reread(*c);
  EXPECT_EQ(error(*c), "");  // not "already set": the line numbers were reset
  EXPECT_EQ(c->getActiveInt("portNo"), 1001);
}

// A text is replaced only when its value changes. Other threads may hold a pointer to it while the
// file is read again, so freeing and copying an equal text would leave them with a dead pointer.
TEST_F(ConfigFileTest, RereadingAnUnchangedFileKeepsEveryTextInPlace) {
  std::string file = "homeDir = " + dir_ + "\norganization = Our Lab\nexportDir = /srv/export\n";
  auto c = read(file);
  ASSERT_EQ(error(*c), "");
  // The addresses are kept, not copies: EXPECT_EQ on two character pointers compares where they
  // point, while EXPECT_STREQ compares the text.
  const char* home = c->homeDir;
  const char* organization = c->organization;
  const char* exportDir = c->getActiveValue("exportDir").c_str();
  const char* exportFromFile = c->getConfigValue("exportDir").c_str();
  reread(*c);
  ASSERT_EQ(error(*c), "");
  // Threads that read these during a reload must not find them freed.
  EXPECT_EQ(home, c->homeDir);
  EXPECT_EQ(organization, c->organization);
  EXPECT_EQ(exportDir, c->getActiveValue("exportDir").c_str());
  EXPECT_EQ(exportFromFile, c->getConfigValue("exportDir").c_str());
  EXPECT_STREQ(exportDir, "/srv/export");
  // The added line comes after the first organization line, and the last one wins. The pointers
  // saved above are not used for organization any more, since its text has changed.
  writeFile(path_, file + "organization = Their Lab\n");
  reread(*c);
  EXPECT_STREQ(c->organization, "Their Lab");
}

// The ids are found while the line is read, so an unknown name is an error of that very line and
// the name and id set before it stay in force.
TEST_F(ConfigFileTest, UserAndGroupAreLookedUpAtOnce) {
  struct passwd* daemonUser = getpwnam("daemon");
  struct group* daemonGroup = getgrnam("daemon");
  // The test needs a daemon user and group on the machine, and stops here rather than follow a
  // null pointer below.
  ASSERT_NE(daemonUser, nullptr);
  ASSERT_NE(daemonGroup, nullptr);
  auto c = read("user = daemon\ngroup = daemon\n");
  EXPECT_EQ(error(*c), "");
  EXPECT_STREQ(c->user, "daemon");
  EXPECT_EQ(c->uid, static_cast<int>(daemonUser->pw_uid));
  EXPECT_EQ(c->gid, static_cast<int>(daemonGroup->gr_gid));

  c = read("user = root\nuser = no-such-user\ngroup = no-such-group\n");
  EXPECT_EQ(error(*c), lineError(2, "user=no-such-user", "unknown user: no-such-user"));
  EXPECT_STREQ(c->user, "root");
  EXPECT_EQ(c->uid, 0);
  c = read("group = no-such-group\n");
  EXPECT_EQ(error(*c), lineError(1, "group=no-such-group", "unknown group: no-such-group"));
}

// Without a user or group line the built-in name cdwriter is used if the machine has it, and the
// names of id 0 if not. User and group fall back separately, so each has its own branch.
TEST_F(ConfigFileTest, BuiltInUserFallsBackToTheSuperUserWhenMissing) {
  auto c = read("maxSpeed = 8\n");
  bool hasWriterUser = getpwnam("cdwriter") != nullptr;
  bool hasWriterGroup = getgrnam("cdwriter") != nullptr;
  if (!hasWriterUser) {
    // The name is looked up by id rather than written as root, because a system may call its user
    // 0 something else.
    EXPECT_STREQ(c->user, getpwuid(0)->pw_name);
    EXPECT_EQ(c->uid, 0);
  }
  if (!hasWriterGroup) {
    EXPECT_STREQ(c->group, getgrgid(0)->gr_name);
    EXPECT_EQ(c->gid, 0);
  }
  // With both accounts present neither branch above has checked anything, so the test is marked as
  // skipped instead of passed.
  if (hasWriterUser && hasWriterGroup) GTEST_SKIP() << "this machine has the cdwriter user and group";
}

// Reading the setting changes the environment of the whole process; the fixture restores HOME
// afterwards, so later tests do not see this folder.
TEST_F(ConfigFileTest, HomeDirAlsoSetsHome) {
  auto c = read("homeDir = /srv/velserver-home\n");
  EXPECT_STREQ(c->homeDir, "/srv/velserver-home");
  EXPECT_STREQ(getenv("HOME"), "/srv/velserver-home");
}

// The companion files sit beside the configuration file. configDir keeps its final slash, so a
// file name can be added to it directly, and this also works when it is empty.
TEST_F(ConfigFileTest, FileLocationsFollowTheEnvironment) {
  auto c = read("");
  EXPECT_STREQ(c->configFile, path_.c_str());
  EXPECT_EQ(std::string(c->configDir), dir_ + "/");
  EXPECT_EQ(std::string(c->accountsFile), dir_ + "/accounts");
  EXPECT_EQ(std::string(c->greetingFile), dir_ + "/greeting");
  EXPECT_EQ(std::string(c->waitForCDFile), dir_ + "/waitForCD");
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // A path without a slash gives an empty configDir and names relative to the working directory.
  // The file does not exist yet, so the defaults are written into the test folder.
  c = open("config-here");
  EXPECT_EQ(error(*c), "");
  EXPECT_STREQ(c->configDir, "");
  EXPECT_STREQ(c->greetingFile, "greeting");
  // The checks since the change are EXPECTs, which go on after a failure, so this line is still
  // reached.
  ASSERT_EQ(chdir(saved), 0);
}

// Building a Config does not throw for these files: the failure is kept as the pending error and
// the object stays usable with its built-in values.
TEST_F(ConfigFileTest, UnusableFilesBecomeTheConfigurationError) {
  std::string missingDir = dir_ + "/no/such/dir/config";
  auto c = open(missingDir);
  EXPECT_EQ(error(*c), "can't create configFile " + missingDir);

  std::string directory = dir_ + "/adir";
  // A directory is there already, so no default file is created in its place; it is the opening
  // that fails.
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  c = open(directory);
  EXPECT_EQ(error(*c), "can't open configFile " + directory);

  // A greeting that points into a missing folder cannot be created; the
  // file itself is not read then.
  std::string folder = dir_ + "/g";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The link points to a place that does not exist, so the greeting looks missing, and creating it
  // through the link fails as well.
  ASSERT_EQ(symlink((folder + "/no/greeting").c_str(), (folder + "/greeting").c_str()), 0);
  writeFile(folder + "/config", "maxSpeed = 12\n");
  c = open(folder + "/config");
  EXPECT_EQ(error(*c), "can't create " + folder + "/greeting");
  // The file asks for 12, but 8 is still the built-in value: the greeting is dealt with before any
  // line is read.
  EXPECT_EQ(c->maxSpeed, 8);
}

// Covers the table of registered items and the accessors that look names up in it.
class ConfigItemTest : public ConfigFixture {};

// Each name must be strictly greater than the one before when case is ignored, so no two items can
// differ in case alone. A new item has to go in at its sorted place.
TEST_F(ConfigItemTest, TableIsSortedIgnoringCaseAndFindsEveryName) {
  auto c = read("maxSpeed = 8\n");
  // The count has to be raised together with the table when an item is added.
  ASSERT_EQ(c->numberOfItems(), 23);
  for (int i = 0; i < c->numberOfItems(); i++) {
    std::string name = text(c->item(i)->name);
    if (i > 0) {
      EXPECT_LT(strcasecmp(text(c->item(i - 1)->name).c_str(), name.c_str()), 0) << name;
    }
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(c->findItem(name.c_str()), i);
    EXPECT_EQ(c->findItem(upper.c_str()), i);
    // maxSpeed is a plain setting outside the table, so reading this file leaves each item
    // untouched.
    EXPECT_TRUE(c->item(i)->isDefault);
    EXPECT_EQ(c->item(i)->line, -1);
  }
  // Only whole names match; the beginning of a name is not enough.
  EXPECT_EQ(c->findItem("cdrecordPat"), -1);
  EXPECT_EQ(c->findItem(""), -1);
  EXPECT_EQ(c->findItem("zzz"), -1);
}

// Each accessor serves one class of value and checks the item before using it. An unknown name and
// a known name of another class give different messages, and the second kind names the accessor.
TEST_F(ConfigItemTest, AccessorsRefuseUnknownNamesAndOtherClasses) {
  auto c = read("");
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // A plain reference keeps the calls below short; the Config is owned by c, which outlives them.
  Config& k = *c;
  const Case cases[] = {
      {[&] { k.getActiveValue("nosuch"); }, "nosuch does not exist"},
      {[&] { k.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { k.getActiveBoolean("cdrecordPath"); }, "invalid item in getActiveBoolean"},
      {[&] { k.getActiveInt("simulation"); }, "invalid item in getActiveInt"},
      {[&] { k.getConfigValue("gracetime"); }, "invalid item in getConfigValue"},
      {[&] { k.getDefaultValue("DVDSupport"); }, "invalid item in getDefaultValue"},
      {[&] { k.setActiveValue("noSuchPath", "x"); }, "noSuchPath does not exist"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    EXPECT_EQ(errorOf(test.call), test.message);
  }
  // The accessors ignore the case of a name, like the names in the file.
  EXPECT_TRUE(k.getActiveBoolean("dvdsupport"));
  EXPECT_EQ(k.getActiveInt("PORTNO"), 12411);
  EXPECT_EQ(text(k.getActiveValue("overburnSupportArgs")), "-dao -overburn");
}

// This is how a detected program is put in force without losing the path the file gave, which is
// what the default file writer needs.
TEST_F(ConfigItemTest, SetActiveValueChangesOnlyTheValueInForce) {
  auto c = read("");
  c->setActiveValue("CDRECORDPATH", "/usr/bin/cdrecord");
  EXPECT_EQ(text(c->getActiveValue("cdrecordPath")), "/usr/bin/cdrecord");
  EXPECT_EQ(text(c->getConfigValue("cdrecordPath")), "cdrecord");
  // Setting the active value also clears the default mark, although no line in the file named the
  // item.
  EXPECT_FALSE(c->item(c->findItem("cdrecordPath"))->isDefault);
}

// The rule for registered items is narrower than the one for plain settings. Spaces in front are
// skipped but a tab is not, and a plus sign or anything after the digits is refused. No digits at
// all gives 0. A large number wraps instead of stopping at the limit: 4294967297 is 2 to the power
// of 32 plus 1, which leaves 1.
TEST(ConfigItemParse, IntegerRule) {
  struct Case {
    const char* text;
    int value;
    const char* error;
  };
  const Case cases[] = {
      {"42", 42, nullptr},         {"   -42", -42, nullptr},        {"", 0, nullptr},
      {"-", 0, nullptr},           {"4294967297", 1, nullptr},      {"0x5", 0, "invalid integer <0x5>"},
      {"+5", 0, "invalid integer <+5>"}, {"5 ", 0, "invalid integer <5 >"}, {"\t5", 0, "invalid integer <\t5>"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    try {
      EXPECT_EQ(ConfigItem::parseInteger(test.text), test.value);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(test.error, nullptr);
    } catch (Exception* e) {
      // Errors are thrown as pointers, so the catcher has to delete them.
      std::unique_ptr<Exception> owned(e);
      // Checked first because the comparison below would read a null pointer if no error was
      // expected.
      ASSERT_NE(test.error, nullptr) << text(e->getMessage());
      EXPECT_EQ(text(e->getMessage()), test.error);
    }
  }
}

// Tests for the lookups in files of colon separated fields, such as the user and group files of
// the system.
class ColonFileTest : public ConfigFixture {};

// The key is compared with a whole field, the first matching line wins, and an empty text stands
// for everything that cannot be found.
TEST_F(ColonFileTest, LooksUpTheFirstExactKeyAndReturnsTheField) {
  std::string file = dir_ + "/passwd";
  // alice appears twice, with 1000 before 2000, and alicex begins with the same letters. The short
  // line lacks the field asked for. The prefix big:x:50: has 9 characters, so 1014 letters fill
  // the first piece of 1023 exactly and the false bob entry starts the next piece. The real bob is
  // the last line and has no line end.
  writeFile(file, "root:x:0:0:root:/root:/bin/bash\n" "alice:x:1000:1000::/home/alice:/bin/sh\n"
                  "alicex:x:1001:1001::/home/alicex:/bin/sh\n" "alice:x:2000:2000::/dup:/bin/sh\n"
                  "short:x\n" + std::string(1500, 'z') + ":x:7:7\n" +
                  // The rest of an overlong line is no entry of its own.
                  "big:x:50:" + std::string(1023 - 9, 'm') + "bob:x:999:999::/fake:/bin/sh\n" +
                  "bob:x:1002:1002::/home/bob:/bin/sh");
  struct Case {
    const char* key;
    int keyField;
    int resultField;
    const char* expected;
  };
  // The key may be in any field: 1001 is looked up in field 2 and gives the name in field 0. The x
  // in field 1 is shared by all entries, so the first line answers. Looking up 999 must find
  // nothing, as it occurs only in the rest of the overlong line.
  const Case cases[] = {
      {"alice", 0, 2, "1000"}, {"alicex", 0, 5, "/home/alicex"}, {"ali", 0, 2, ""},   {"1001", 2, 0, "alicex"},
      {"short", 0, 2, ""},     {"bob", 0, 6, "/bin/sh"},        {"nobody", 0, 2, ""}, {"x", 1, 0, "root"},
      {"bob", 0, 5, "/home/bob"}, {"999", 2, 0, ""},             {"big", 0, 2, "50"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.key);
    // The result is a new String that the caller owns, even when nothing was found.
    std::unique_ptr<String> result(Config::lookupColonFile(file.c_str(), test.key, test.keyField, test.resultField));
    EXPECT_EQ(text(*result), test.expected);
  }
  // A file that cannot be opened gives the same empty text as a key that is not there, not an
  // error.
  std::unique_ptr<String> missing(Config::lookupColonFile((dir_ + "/none").c_str(), "root", 0, 2));
  EXPECT_EQ(text(*missing), "");
}

// The two directions fail differently: an unknown name throws, while an unknown id gives an empty
// name.
TEST_F(ColonFileTest, SystemUsersAndGroups) {
  EXPECT_EQ(Config::userId("root"), 0);
  EXPECT_EQ(Config::groupId("root"), 0);
  std::unique_ptr<String> user(Config::userName(0));
  std::unique_ptr<String> group(Config::groupName(0));
  EXPECT_EQ(text(*user), "root");
  EXPECT_EQ(text(*group), "root");
  // A negative id, which no entry in the user file should have.
  std::unique_ptr<String> none(Config::userName(-12345));
  EXPECT_EQ(text(*none), "");
  EXPECT_EQ(errorOf([] { Config::userId("no-such-user"); }), "unknown user: no-such-user");
  EXPECT_EQ(errorOf([] { Config::groupId("no-such-group"); }), "unknown group: no-such-group");
}

// The global config object reads its file before main starts, so the environment that names the
// test folder has to be in place earlier than that. Setting it in a test or fixture would be too
// late.
TEST(GlobalConfig, IsBuiltBeforeMainFromTheTestEnvironment) {
  EXPECT_EQ(std::string(config.configFile), testConfigDir() + "/config");
  // The message is put together only when the check fails, so the null pointer is not followed in
  // the good case.
  EXPECT_EQ(config.configError, nullptr) << text(config.configError->getMessage());
  // The spelling without blanks around the equals sign is the form in which the defaults are
  // written.
  EXPECT_NE(fileContents(testConfigDir() + "/config").find("audioCDSupport=on\n"), std::string::npos);
}

}  // namespace
}  // namespace vel::test
