// The configuration written out: the page, the default configuration file
// (which must read back), the greeting and the reservation text.
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/ConfigFixture.h"
#include "config/ToolDetection.h"
#include "support/ErrorOf.h"

namespace vel::test {
namespace {

// Group and user are parameters because the built-in names depend on the accounts of the machine;
// the other values are the built-in defaults. A name behind # is only a comment when the file is
// read back, so accountsDir, debug, defaultFilesDir, eMailOnError and logoURL stay unset by it.
// Adding, removing or moving a line above portNo also changes the line number 21 expected below.
std::string defaultFile(const char* group, const char* user) {
  return std::string(
             "# Configuration of Velserver\n# See config.html for details\n\n"
             "\n# 1. Features\n\n"
             "audioCDSupport=on\nburnProof=off\ncdrdao=off\ncopySupport=on\nimageOnTheFly=on\nlaser=on\n"
             "MP3decoding=on\nsimulation=off\nverify=on\n"
             "\n# 2. Server\n\ngroup=") +
         group + "\nuser=" + user +
         "\nportNo=12411\nstatusPortNo=0\nmaxOpenConnections=10\nmaxIdleSeconds=600\nmaxHTTPConnections=512\nwebSocketOrigins=\n"
         "\n# 3. Directories\n\n"
         "#accountsDir=/var/lib/Velserver\nexportDir=/etc/Velserver/export\nhomeDir=/home/Velserver\nlogDir=/var/log/Velserver\n"
         "spoolDir=/var/spool/Velserver\n"
         "\n# 4. Cache\n\n"
         "maxMBytesInSpoolDir=1600\nmaxMBytesPerSession=800\nmaxOpenSessions=auto\nreservedMBytes=10\n"
         "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
         "CDROMs=auto\nCDwriters=auto\ndefaultSpeed=4\nmaxSpeed=8\n"
         "\n# 6. Programs\n\n"
         "cdrdaoPath=cdrdao\ncdrecordPath=cdrecord\nDVDplusRW_formatPath=dvd+rw-format\ngrowisofsPath=growisofs\n"
         "mkisofsPath=mkisofs\nmpg123Path=mpg123\nogg123Path=ogg123\nsoxPath=sox\n"
         "\n# 7. Options\n\n"
         "anonymousUse=on\ncdrecordArgs=\n#debug=Process,Server::noDisc()\n"
         "#defaultFilesDir=/etc/Velserver/default_files\nejectOnDone=on\nejectOnReservation=on\n"
         "#eMailOnError=root@localhost\nlogLevel=1\n#logoURL=http://localhost/logo.gif\nmaxCopies=10\n"
         "organization=unknown\nremoveSessions=off\nshowUsers=on\nwaitForCD=10\n";
}

// The text names its own file, so the expected greeting differs with each test folder.
std::string greeting(const std::string& path) {
  return "Welcome to Velserver.\n\nThis is the contents of " + path + ".\n";
}

// The $ names are expected literally: the file holds the placeholders, not values filled in for a
// drive.
std::string reservationText(const std::string& path) {
  return "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
         "Please insert a CD-R(W) and wait until it is ejected!\n\nThis is the contents of " +
         path + ".\n";
}

// Settings that differ from the defaults in each area the page covers. DVDSupport = off matters
// most: it takes the DVD programs out of both the page and the file form. CDROM is the singular
// spelling, which is written out again as CDROMs.
const char* kCustom =
    "CDwriters = 0,1,0;0,4,0\nCDROM = 1,0,0\nmaxOpenSessions = 2\nDVDSupport = off\n"
    "eMailOnError = ops@example.org\nstatusPortNo = 8080\norganization = Our  Lab\nlaser = off\n"
    "simulation = on\ncdrecordPath = /opt/bin/cdrecord\nlogLevel = 3\n";

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ConfigPageTest : public ConfigFixture {};

// An empty file counts as a missing one: in both cases the defaults are written first and then
// read like an operator's file.
TEST_F(ConfigPageTest, MissingOrEmptyFilesAreReplacedByDefaultsThatReadBack) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty file" : "missing file");
    // The first pass has no file yet, so the result of unlink does not matter; the second pass
    // removes the file written by the first.
    unlink(path_.c_str());
    if (empty) writeFile(path_, "");
    auto c = open(path_);
    EXPECT_EQ(error(*c), "");
    EXPECT_EQ(fileContents(path_), defaultFile(c->group, c->user));
    EXPECT_EQ(fileContents(dir_ + "/greeting"), greeting(dir_ + "/greeting"));
    EXPECT_EQ(fileContents(dir_ + "/waitForCD"), reservationText(dir_ + "/waitForCD"));
    // After writing the default file the page text holds that same plain text, not HTML, until
    // configPage() builds the HTML form.
    EXPECT_FALSE(c->pageIsHTML);
    EXPECT_EQ(text(c->pageText), fileContents(path_));
    // The items it names are now set by the file.
    EXPECT_EQ(c->item(c->findItem("portNo"))->line, 21);
  }
}

// Only a file that is missing or empty is written; one with contents stays as the operator left
// it, both during a read and when the writers are called directly.
TEST_F(ConfigPageTest, OperatorFilesAreNeverOverwrittenAndMissingOnesComeBack) {
  auto c = read("maxSpeed = 8\n");
  writeFile(dir_ + "/greeting", "Hello from the lab.\n");
  // An emptied reservation text is treated like a missing one, so the next read fills it again.
  writeFile(dir_ + "/waitForCD", "");
  reread(*c);
  EXPECT_EQ(error(*c), "");
  EXPECT_EQ(fileContents(dir_ + "/greeting"), "Hello from the lab.\n");
  EXPECT_EQ(fileContents(dir_ + "/waitForCD"), reservationText(dir_ + "/waitForCD"));
  unlink((dir_ + "/greeting").c_str());
  reread(*c);
  EXPECT_EQ(fileContents(dir_ + "/greeting"), greeting(dir_ + "/greeting"));
  // Both files exist with contents at this point, so these direct calls must change nothing.
  c->writeDefaultConfigFile();
  c->writeDefaultGreeting();
  EXPECT_EQ(fileContents(path_), "maxSpeed = 8\n");
  EXPECT_EQ(fileContents(dir_ + "/greeting"), greeting(dir_ + "/greeting"));
}

TEST_F(ConfigPageTest, PageShowsTheSettingsInForce) {
  auto c = read(kCustom);
  ASSERT_EQ(error(*c), "");
  // The page is built into the member pageText and returned by reference, so a later call changes
  // the text behind the same reference. The test copies it into a std::string before searching.
  String& page = c->configPage();
  EXPECT_EQ(&page, &c->pageText);
  EXPECT_TRUE(c->pageIsHTML);
  std::string html = text(page);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the page begins with this text.
  EXPECT_EQ(html.rfind(
                "<html>\n<head><title>Configuration of Velserver</title></head><body>\n\n"
                "<h1># Configuration of Velserver</h1>\n\n<h2># 1. Features</h2>\naudioCDSupport = on<br>\n",
                0),
            0u)
      << html;
  // Fragments that run over several lines also fix the order of the settings and show that nothing
  // stands between them. In the Programs part mkisofsPath follows cdrecordPath directly, because
  // the DVD programs are left out.
  const char* shown[] = {
      "laser = off<br>\nMP3decoding = on<br>\nsimulation = on<br>\n",
      "<h2># 2. Server</h2>\nportNo = 12411<br>\nstatusPortNo = 8080<br>\nmaxOpenConnections = 10<br>\n",
      "maxOpenSessions = auto<br>\n",
      "CDROMs = 1,0,0<br>\nCDwriters = 0,1,0;0,4,0<br>\n",
      "<h2># 6. Programs</h2>\ncdrdaoPath = cdrdao<br>\ncdrecordPath = /opt/bin/cdrecord<br>\nmkisofsPath",
      "#debug = Process,Server::noDisc()<br>\n",
      "eMailOnError = ops@example.org<br>\nlogLevel = 3<br>\n#logoURL = http://localhost/logo.gif<br>\n",
      "organization = Our  Lab<br>\n",
      "waitForCD = 10<br>\n</body>\n</html>\n",
  };
  for (const char* part : shown) EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  // The search minds upper and lower case, so a line for showUsers is not taken for "user". The
  // account names and gracetime are kept off the page whatever the file says; the DVD names are
  // absent because of DVDSupport = off.
  for (const char* absent : {"user", "group", "DVDplusRW_formatPath", "growisofs", "gracetime", "DVDSupport"}) {
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  }
}

// Writes the settings of one Config to a second file and reads that file with a new Config, so a
// value lost or misspelt in writing shows up as a difference.
TEST_F(ConfigPageTest, FileFormOfCustomSettingsReadsBackToTheSameSettings) {
  auto c = read(kCustom);
  ASSERT_EQ(error(*c), "");
  std::string copy = dir_ + "/copy/config";
  ASSERT_EQ(mkdir((dir_ + "/copy").c_str(), 0700), 0);
  // Pointing configFile at a path where nothing exists yet makes the writer create a file there;
  // at the old path it would find the operator's file and leave it alone.
  Config::setText(c->configFile, copy.c_str());
  c->writeDefaultConfigFile();
  std::string file = fileContents(copy);
  // Unlike the page, the file form includes group and user.
  EXPECT_NE(file.find("\n# 2. Server\n\ngroup=" + std::string(c->group) + "\nuser=" + c->user + "\nportNo=12411\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("CDROMs=1,0,0\nCDwriters=0,1,0;0,4,0\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("growisofsPath"), std::string::npos) << file;

  // Opening the copy also points VelserverConfig at it; the fixture puts the old value back after
  // the test.
  auto back = open(copy);
  EXPECT_EQ(error(*back), "");
  EXPECT_STREQ(back->writers[1], "0,4,0");
  EXPECT_EQ(back->numberOfWriters, 2);
  EXPECT_STREQ(back->readers[0], "1,0,0");
  EXPECT_STREQ(back->eMailOnError, "ops@example.org");
  EXPECT_STREQ(back->organization, "Our  Lab");
  EXPECT_EQ(back->statusPortNo, 8080);
  EXPECT_FALSE(back->laser);
  EXPECT_TRUE(back->getActiveBoolean("simulation"));
  EXPECT_EQ(text(back->getActiveValue("cdrecordPath")), "/opt/bin/cdrecord");
  EXPECT_EQ(back->maxOpenSessions, 0);  // written as "auto"
  EXPECT_EQ(back->logLevel, 3);
}

// The page shows the program in use, while the file form writes the path the file gave. The dummy
// name found by the tool check must not reach the file, or reading it back would start from a
// different path.
TEST_F(ConfigPageTest, FileFormKeepsProgramsAsTheFileGaveThem) {
  std::string tool = dir_ + "/cdrecord";
  // Only the dummy variant exists, not the plain program; an empty file is enough for the check to
  // find it.
  writeFile(tool + "-dummy", "");
  auto c = read("simulation = on\ncdrecordPath = " + tool + "\n");
  ToolDetection(*c).checkProgram("cdrecordPath", ToolDetection::kSimulationVariant);
  ASSERT_EQ(text(c->getActiveValue("cdrecordPath")), tool + "-dummy");
  EXPECT_NE(text(c->configPage()).find("cdrecordPath = " + tool + "-dummy<br>\n"), std::string::npos);

  // A default file written now (the operator removed the file while the
  // server runs) resolves to the same program when it is read back.
  std::string copy = dir_ + "/copy/config";
  // A fresh folder, so that the writer finds no file in its way.
  ASSERT_EQ(mkdir((dir_ + "/copy").c_str(), 0700), 0);
  Config::setText(c->configFile, copy.c_str());
  c->writeDefaultConfigFile();
  EXPECT_NE(fileContents(copy).find("\ncdrecordPath=" + tool + "\n"), std::string::npos) << fileContents(copy);
  auto back = open(copy);
  ASSERT_EQ(error(*back), "");
  // The check runs again on the settings read back, because reading alone gives the plain path
  // without the suffix.
  ToolDetection(*back).checkProgram("cdrecordPath", ToolDetection::kSimulationVariant);
  EXPECT_EQ(text(back->getActiveValue("cdrecordPath")), tool + "-dummy");
}

// The settings are read from a good file first; only then is the path moved into a folder that
// does not exist, so the error comes from the writer alone.
TEST_F(ConfigPageTest, UncreatableDefaultFileIsReported) {
  auto c = read("maxSpeed = 8\n");
  std::string where = dir_ + "/missing/config";
  Config::setText(c->configFile, where.c_str());
  EXPECT_EQ(errorOf([&] { c->writeDefaultConfigFile(); }), "can't create configFile " + where);
}

// newConfigPage() hands each caller a page of its own, unlike configPage(), which fills the shared
// pageText. Eight threads build 40 pages each, 320 in all, and each must equal the page built
// beforehand on one thread.
TEST_F(ConfigPageTest, PagesBuiltOnSeveralThreadsAtOnceAreWhole) {
  auto c = read(kCustom);
  std::string expected = text(c->configPage());
  std::vector<std::thread> threads;
  // One counter for each thread, so the threads need no lock to count.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; t++) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        std::unique_ptr<String> page(c->newConfigPage());
        if (text(*page) != expected) wrong[t]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
}  // namespace vel::test
