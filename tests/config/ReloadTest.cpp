// The reload: a whole simulated environment that passes, each failing
// step with its exact message and detail, the permission checks run as an
// unprivileged user, and the session limits computed from the spool size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "config/Config.h"
#include "config/ToolFixture.h"

namespace vel::test {
namespace {

// Tests of Config::reload(). simulationConfig() supplies a configuration that passes, a test adds
// lines to it, and the outcome is read afterwards through pendingError(), because reload() keeps a
// failure in the Config instead of throwing it.
class ReloadTest : public ToolFixture {
 protected:
  // Returns the Config even when the reload failed, so a test that goes on to read drives or
  // limits has to look at pendingError() first.
  std::unique_ptr<Config> reloaded(const std::string& extra = "") {
    auto c = read(simulationConfig(extra));
    c->reload();
    return c;
  }
};

TEST_F(ReloadTest, SimulatedEnvironmentPasses) {
  auto c = reloaded();
  ASSERT_EQ("", pendingError(*c).message) << pendingError(*c).detail;
  EXPECT_EQ(bin("cdrecord-dummy"), text(c->getActiveValue("cdrecordPath")));
  EXPECT_EQ(bin("growisofs-dummy"), text(c->getActiveValue("growisofsPath")));
  EXPECT_EQ(bin("Velverify-dummy"), text(c->getActiveValue("verifyPath")));
  // Position 0 means an absolute path. The directory is left open because it depends on where the
  // machine keeps sox.
  EXPECT_EQ(0u, text(c->getActiveValue("soxPath")).find('/')) << "resolved through PATH";
  EXPECT_EQ("Cdrecord-Clone 3.01", text(c->cdrecordVersion));
  EXPECT_EQ(2, c->getActiveInt("gracetime"));
  // An assertion, since the next lines read entry 0 of the writer tables.
  ASSERT_EQ(1, c->numberOfWriters);
  EXPECT_EQ("YAMAHA CRW8424S 1.0j", text(c->writerType[0]));
  EXPECT_EQ(1, c->writerInquired[0]);
  EXPECT_EQ(1, c->numberOfReaders);
  // A spool of 1600 MB at 800 MB per session holds 1600 / 800 = 2 sessions.
  EXPECT_EQ(2, c->maxOpenSessions);
  EXPECT_EQ(800, c->maxMBytesPerSession);
  // cdrdao is off by default: not resolved to its simulation variant.
  EXPECT_EQ(bin("cdrdao"), text(c->getActiveValue("cdrdaoPath")));
}

TEST_F(ReloadTest, EachFailingStepGivesItsMessage) {
  struct Case {
    const char* name;
    std::string extra;
    // Runs after simulationConfig() and before the file is read, so the reload meets the deleted
    // tool or the replaced output. Null when the extra lines alone cause the failure.
    std::function<void()> prepare;
    std::string message;
    // Compared even when empty, which then means that the error carries no advice. The failed bus
    // scan is the exception, see the condition in the loop.
    std::string detail;
  } cases[] = {
      {"other user", "user = nobody\n", nullptr,
       "Restart Velserver as root (enter /etc/init.d/Velserver restart) to set user nobody and group root!", ""},
      {"other group", "group = nogroup\n", nullptr,
       "Restart Velserver as root (enter /etc/init.d/Velserver restart) to set user root and group nogroup!", ""},
      {"no homeDir", "homeDir = " + dir_ + "/nohome/\n", nullptr, "homeDir " + dir_ + "/nohome/ does not exist", ""},
      {"no logDir", "logDir = " + dir_ + "/nolog\n", nullptr, "logDir " + dir_ + "/nolog does not exist", ""},
      {"no spoolDir", "spoolDir = " + dir_ + "/nospool\n", nullptr, "spoolDir " + dir_ + "/nospool does not exist",
       ""},
      {"cdrdao missing", "cdrdao = on\n", [this] { unlink(bin("cdrdao-dummy").c_str()); },
       "Cannot find " + bin("cdrdao-dummy") + ".", ""},
      {"no scheduler", "", [this] { unlink(bin("setScheduler").c_str()); },
       "Cannot find " + bin("setScheduler") + ".", ""},
      {"old growisofs", "", [this] { setOutput("growisofs-dummy", "--version", "growisofs 5.1\n"); },
       "growisofs 5.1 is to old",
       "Install the dvd+rw-tools 5.2 or above and/or adjust <b>growisofsPath</b> in " + path_},
      {"scan fails", "", [this] { setOutput("cdrecord-dummy", "-scanbus", kScanWithReaderAndWriter, 1); },
       "error running cdrecord -scanbus", ""},
      {"inquiry fails", "", [this] { setOutput("cdrecord-dummy", "-inq", "", 1); },
       "error running cdrecord dev=0,1,0 -inq", ""},
      {"old ogg123", "ogg123Path = " + dir_ + "/bin/ogg123\n",
       [this] {
         installTool("ogg123");
         setOutput("ogg123", "--version", "ogg123 from vorbis-tools 1.0rc3\n");
       },
       "ogg123 from vorbis-tools 1.0rc3 does not work with Pellinor. Get 1.0!", ""},
      {"no spool room", "maxMBytesInSpoolDir = 1\nimageOnTheFly = off\n", nullptr,
       "maxMBytesInSpoolDir = 1 and maxMBytesPerSession = 800 leave no room for a session.",
       "Try\n<ul>\n<li>set <b>maxMBytesPerSession</b> to at least 1 and <b>maxMBytesInSpoolDir</b> to at least 2 "
       "in " + path_ + "</li></ul>"},
      {"no session size", "maxMBytesPerSession = 0\n", nullptr,
       "maxMBytesInSpoolDir = 1600 and maxMBytesPerSession = 0 leave no room for a session.",
       "Try\n<ul>\n<li>set <b>maxMBytesPerSession</b> to at least 1 and <b>maxMBytesInSpoolDir</b> to at least 1 "
       "in " + path_ + "</li></ul>"},
  };
  for (Case& t : cases) {
    std::string file = simulationConfig(t.extra);
    if (t.prepare) t.prepare();
    auto c = read(file);
    c->reload();
    Thrown error = pendingError(*c);
    EXPECT_EQ(t.message, error.message) << t.name;
    // Skips just the case with an empty expected detail and "scanbus" in its message: that error
    // does carry a long text, whose beginning ToolDetectionTest checks.
    if (!t.detail.empty() || t.message.find("scanbus") == std::string::npos) {
      EXPECT_EQ(t.detail, error.detail) << t.name;
    }
    // A failed reload leaves the computed limit alone.
    if (t.message.find("room") != std::string::npos) {
      // The Config is new in each round, so 0 is the value from before the reload. The word "room"
      // picks the two cases that fail on the spool size.
      EXPECT_EQ(0, c->maxOpenSessions) << t.name;
    }
  }
}

// A file that cannot be read correctly must end the reload before the drives are touched: the
// tables filled by the first, good reload stay in force, and a later good file lifts the error
// again.
TEST_F(ReloadTest, BadFileStopsBeforeAnyProgramAndKeepsTheDrives) {
  auto c = reloaded();
  ASSERT_EQ(1, c->numberOfWriters);
  std::string before = argsOf("cdrecord-dummy");
  // The same name a second time, in other letter case, makes the file faulty.
  writeFile(path_, simulationConfig("portNo = 12412\nPORTNO = 12413\n"));
  c->reload();
  // Compares only the beginning, which leaves the line number and the reason open.
  EXPECT_EQ(0u, pendingError(*c).message.find("error in " + path_ + ": line ")) << pendingError(*c).message;
  EXPECT_EQ(before, argsOf("cdrecord-dummy"));
  EXPECT_EQ("0,1,0", text(c->writers[0]));
  EXPECT_EQ("YAMAHA CRW8424S 1.0j", text(c->writerType[0]));

  // Fixing the file clears the error.
  writeFile(path_, simulationConfig());
  c->reload();
  // The pointer itself has to be null again; an empty message would not be enough.
  EXPECT_EQ(nullptr, c->configError);
}

// One thread reloads while this one builds pages from the same Config. A page must show both
// values from one file, so reading the file and building a page must not overlap halfway.
TEST_F(ReloadTest, PagesBuiltDuringReloadsShowOneWholeFile) {
  // Two files that differ in a text and a number; the reloads stop early
  // (another user), after the file was read.
  const std::string organizations[] = {std::string(900, 'a'), std::string(900, 'b')};
  // File 0 pairs 900 times 'a' with maxCopies 11, file 1 pairs 900 times 'b' with 12. The long
  // text widens the time in which a mixture could show.
  auto fileFor = [&](int i) {
    return "user = nobody\norganization = " + organizations[i] + "\nmaxCopies = " + std::to_string(i + 11) + "\n";
  };
  auto c = read(fileFor(0));
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 200; i++) {
      writeFile(path_ + ".new", fileFor(i % 2));
      // Renaming replaces the file in one step, so the reload finds either the old or the new
      // content and not a half-written file.
      rename((path_ + ".new").c_str(), path_.c_str());
      c->reload();
    }
    done = true;
  });
  int pages = 0;
  int mixed = 0;
  while (!done) {
    std::unique_ptr<String> page(c->newConfigPage());
    std::string html = text(*page);
    bool first = html.find("maxCopies = 11<br>\norganization = " + organizations[0] + "<br>\n") != std::string::npos;
    bool second = html.find("maxCopies = 12<br>\norganization = " + organizations[1] + "<br>\n") != std::string::npos;
    // A whole page matches exactly one of the two forms. Something like maxCopies 11 beside the
    // 'b' text matches neither, so both are false and the page counts as mixed.
    if (first == second) mixed++;
    pages++;
  }
  // The thread uses c and the local variables by reference, so it has to end before they go; after
  // this, pendingError() reads c without a second thread.
  reloader.join();
  // Without a single page the check for mixed ones would pass on nothing.
  EXPECT_GT(pages, 0);
  EXPECT_EQ(0, mixed) << "of " << pages << " pages";
  EXPECT_EQ(0u, pendingError(*c).message.find("Restart Velserver as root")) << pendingError(*c).message;
}

// With imageOnTheFly on, a session may take the whole spool: 1000 MB allows 800 and 1000 / 800 = 1
// session. With it off, a session counts twice: 1000 / 2 = 500 MB, and 1600 / (2 * 800) = 1
// session. A positive maxOpenSessions replaces the computed number; 0 leaves it computed.
TEST_F(ReloadTest, SessionLimitsFromTheSpoolSize) {
  struct Case {
    const char* lines;
    int perSession;
    int sessions;
  } cases[] = {
      {"", 800, 2},
      {"imageOnTheFly = off\n", 800, 1},
      {"maxMBytesInSpoolDir = 1000\nimageOnTheFly = off\n", 500, 1},
      {"maxMBytesInSpoolDir = 1000\nimageOnTheFly = on\n", 800, 1},
      {"maxMBytesInSpoolDir = 1\nimageOnTheFly = on\n", 1, 1},
      {"maxMBytesInSpoolDir = 700\n", 700, 1},
      {"maxOpenSessions = 3\n", 800, 3},
      {"maxOpenSessions = 0\n", 800, 2},
  };
  for (const Case& t : cases) {
    auto c = reloaded(t.lines);
    EXPECT_EQ("", pendingError(*c).message) << t.lines;
    EXPECT_EQ(t.perSession, c->maxMBytesPerSession) << t.lines;
    EXPECT_EQ(t.sessions, c->maxOpenSessions) << t.lines;
  }
}

// The checks for a server that does not run as root, in a child that has
// become nobody. Programs under the root rule are set-user-ID root.
class ReloadAsNobodyTest : public ReloadTest {
 protected:
  // Leaves a state in which the reload as nobody passes, so that each test breaks one thing at a
  // time. It needs root for changing owners and for the set-user-ID programs.
  void SetUp() override {
    ReloadTest::SetUp();
    installTool("mkisofs", 04755);
    setOutput("mkisofs", "-version", "mkisofs 2.01 (Linux)\n");
    writeFile(path_, simulationConfig("user = nobody\ngroup = nogroup\nmkisofsPath = " + bin("mkisofs") + "\n"));
    // The child reads the configuration as nobody, through the rights of others.
    chmod(path_.c_str(), 0644);
    // Writes the default greeting and reservation texts while still root.
    open(path_);
    // The stand-ins note their arguments beside themselves.
    chmod((dir_ + "/bin").c_str(), 0777);
    for (const char* name : {"cdrecord-dummy", "Velverify-dummy", "setScheduler"}) chmod(bin(name).c_str(), 04755);
    accounts_ = dir_ + "/accounts";
    writeFile(accounts_, "");
    giveToNobody(accounts_);
    giveToNobody(dir_ + "/log");
    giveToNobody(dir_ + "/spool");
    giveToNobody(dir_ + "/home");
  }
  // lchown changes a link itself. With chown, the link to /etc/passwd used below would hand that
  // file to nobody. A failed assertion here ends only this helper, not the calling test.
  static void giveToNobody(const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), 65534, 65534)); }
  // The message and detail of the reload, run as nobody.
  std::string reloadAsNobody() {
    // The Config is opened and reloaded inside the child, so its result has to come back as text
    // through `out`. A reload without error gives just "|", the separator between two empty
    // strings.
    return asNobody([this](int out) {
      auto c = open(path_);
      c->reload();
      Thrown error = pendingError(*c);
      send(out, error.message + "|" + error.detail);
    });
  }
  std::string accounts_;
};

TEST_F(ReloadAsNobodyTest, PermissionsBelowTheDirectories) {
  EXPECT_EQ("|", reloadAsNobody());

  // Created by root and therefore owned by root. Others may read it, but below spoolDir the owner
  // decides.
  writeFile(dir_ + "/spool/other", "x");
  ASSERT_EQ(0, chmod((dir_ + "/spool/other").c_str(), 0644));
  EXPECT_EQ("spoolDir " + dir_ + "/spool or a file below it is not owned by user nobody.|Try one of\n<ul>\n<li>change "
                "<b>spoolDir</b> in " + path_ + "</li>\n<li>run<br>[chown nobody " + dir_ + "/spool -R]</li></ul>",
            reloadAsNobody());
  giveToNobody(dir_ + "/spool/other");
  // A link is judged by its own owner, not by what it points to.
  ASSERT_EQ(0, symlink("/etc/passwd", (dir_ + "/spool/link").c_str()));
  EXPECT_EQ(0u, reloadAsNobody().find("spoolDir " + dir_ + "/spool or a file below it is not owned by user nobody.|"));
  giveToNobody(dir_ + "/spool/link");
  EXPECT_EQ("|", reloadAsNobody());

  writeFile(dir_ + "/log/log", "");
  // Root's file with 0644 lets nobody read but not write, and logDir asks for both.
  ASSERT_EQ(0, chmod((dir_ + "/log/log").c_str(), 0644));
  EXPECT_EQ("logDir " + dir_ + "/log or a file below it is not read and writable by user nobody / group nogroup.|"
                "Try one of\n<ul>\n<li>change <b>logDir</b> in " + path_ + "</li>\n<li>run<br>[chown nobody " + dir_ +
                "/log -R]</li></ul>",
            reloadAsNobody());
  giveToNobody(dir_ + "/log/log");
  // Links that lead back into the tree are followed once.
  ASSERT_EQ(0, symlink(".", (dir_ + "/log/again").c_str()));
  // Two links, because each level then doubles the paths: a walk that did not remember visited
  // directories would face again/again, again/andagain and so on, far more than with one link.
  ASSERT_EQ(0, symlink(".", (dir_ + "/log/andagain").c_str()));
  // Both links still belong to root, so below logDir a link's own owner does not matter, unlike
  // below spoolDir.
  EXPECT_EQ("|", reloadAsNobody());

  // With owner and group root, nobody is left with the rights of others, which do not include
  // writing.
  ASSERT_EQ(0, chown(accounts_.c_str(), 0, 0));
  EXPECT_EQ("accountsFile " + accounts_ + " is not read and writable by user nobody / group nogroup.|Try\n<ul>\n"
                "<li>run<br>[chown nobody " + accounts_ + "]</li></ul>",
            reloadAsNobody());
  // The group class counts when the owner is someone else.
  ASSERT_EQ(0, chown(accounts_.c_str(), 0, 65534));
  // 0660 gives others nothing, so passing can only come from the group nogroup.
  ASSERT_EQ(0, chmod(accounts_.c_str(), 0660));
  EXPECT_EQ("|", reloadAsNobody());
}

TEST_F(ReloadAsNobodyTest, ProgramsNeedRootRights) {
  // Takes away the set-user-ID bit and leaves the rest in order. The advice names the configured
  // group nogroup in its chown command.
  chmod(bin("setScheduler").c_str(), 0755);
  EXPECT_EQ("Cannot run " + bin("setScheduler") + " as root.|Try one of\n<ul>\n<li>run<br>[chown root.nogroup " +
                bin("setScheduler") + "<br>\nchmod 4750 " + bin("setScheduler") +
                "]</li>\n<li>set <b>user=root</b> in " + path_ + "</li></ul>",
            reloadAsNobody());
}

}  // namespace
}  // namespace vel::test
