// A disc operation uses the settings copied when it started. A reload of
// the configuration (the real one: the file read again, the tools and the
// drives found again) while a data burn runs on the drive emulator changes
// nothing the burn hands its tools, and the next burn takes the new
// values. The configuration reloaded here is a Config of the test's own,
// so the process's configuration is left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burn/BurnFlow.h"
#include "burn/FakeConnection.h"
#include "burn/ToolGate.h"
#include "config/Config.h"
#include "config/ConfigFixture.h"
#include "store/Session.h"
#include "support/ErrorOf.h"

namespace vel::test {
namespace {

const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The value of an environment variable, and whether it was set.
struct SavedVariable {
  explicit SavedVariable(const char* name) : name(name), set(getenv(name) != nullptr) {
    if (set) value = getenv(name);
  }
  void restore() const {
    if (set) {
      setenv(name, value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  const char* name;
  bool set;
  std::string value;
};

class BurnSettingsTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    for (const char* sub : {"home", "log", "spool", "session"}) mkdir((dir_ + "/" + sub).c_str(), 0755);
    // The gates run the emulator's tools by their names, found here; the
    // gates' own folders are not on the path.
    setenv("PATH", (kEmulatorBinDir + ":" + kSystemPath).c_str(), 1);
    setenv("VEL_EMULATOR_DIR", (dir_ + "/state").c_str(), 1);
    setDiscCheckPauseMsForTesting(10);
  }
  void TearDown() override {
    path.restore();
    emulatorDir.restore();
    setDiscCheckPauseMsForTesting(0);
    // A reload hands the log its settings: give it the process's back.
    config.configureLog();
    ConfigFixture::TearDown();
  }

  // The file of a simulated set-up on the emulator, with the two settings
  // the test changes: a text one and an integer one.
  std::string configuration(const std::string& cdrecordArgs, int waitForCD) const {
    std::string lines[] = {
        "homeDir = " + dir_ + "/home", "logDir = " + dir_ + "/log", "spoolDir = " + dir_ + "/spool",
        "simulation = on", "imageOnTheFly = off", "ejectOnReservation = off", "ejectOnDone = on",
        "cdrecordPath = " + cdrecordGate_.folder() + "/cdrecord", "mkisofsPath = " + mkisofsGate_.path(),
        "setSchedulerPath = " + kSetSchedulerBin, "verifyPath = " + kVerifyBinDir + "/Velverify",
        "cdrecordArgs = " + cdrecordArgs, "waitForCD = " + std::to_string(waitForCD)};
    std::string file;
    for (const std::string& line : lines) file += line + "\n";
    return file;
  }

  // Writes the file and reloads `c` from it; the reload's pending error
  // ("" when none).
  std::string reloadWith(Config& c, const std::string& cdrecordArgs, int waitForCD) {
    writeFile(path_, configuration(cdrecordArgs, waitForCD));
    c.reload();
    return error(c);
  }

  // A blank CD-R in the writer, and a fresh one after each written disc
  // is ejected.
  static void insertBlanks() {
    ASSERT_EQ(0, emulator({"eject", "0"}));
    ASSERT_EQ(0, emulator({"insert", "0", "cd-r"}));
    ASSERT_EQ(0, emulator({"autoload", "0", "on"}));
  }

  // The minutes of each reservation announced to the client.
  static std::vector<std::string> reservedMinutes(const FakeConnection& connection) {
    std::vector<std::string> minutes;
    for (const std::string& line : connection.tagged("INFO")) {
      size_t at = line.find(" was reserved for ");
      if (at != std::string::npos) minutes.push_back(line.substr(at + 18));
    }
    return minutes;
  }

  // The cdrecord runs so far that wrote a disc (those given a speed).
  std::vector<std::string> writeRuns() const {
    std::vector<std::string> runs;
    for (const std::string& line : splitLines(cdrecordGate_.args())) {
      if (line.find("speed=") != std::string::npos) runs.push_back(line);
    }
    return runs;
  }

  SavedVariable path{"PATH"};
  SavedVariable emulatorDir{"VEL_EMULATOR_DIR"};
  // The simulated cdrecord (the configured path plus "-dummy"), recording
  // every run; the image maker, held while armed (its version query, as
  // a reload runs it, never waits).
  ToolGate cdrecordGate_{"cdrecord-dummy", "cdrecord-dummy"};
  ToolGate mkisofsGate_{"mkisofs", "mkisofs-dummy", "-version"};
};

// Two copies: the reload comes while the first copy's image is made, so
// the second copy's reservation and both writes come after it.
TEST_F(BurnSettingsTest, AReloadDuringABurnChangesNothingItUsesAndTheNextBurnTakesTheNewValues) {
  // The reload's identity and tool checks pass only for a server started
  // as root (or with set-user-ID root copies of the tools).
  if (geteuid() != 0) GTEST_SKIP() << "the reload's checks need root rights";
  std::unique_ptr<Config> settings = read(configuration("fs=4m", 3));
  ASSERT_EQ("", reloadWith(*settings, "fs=4m", 3));
  ASSERT_EQ(1, settings->numberOfWriters);
  mkdir((dir_ + "/session/track01").c_str(), 0700);
  writeFile(dir_ + "/session/track01/notes.txt", "settings taken once\n");

  FakeConnection connection;
  Session session(nullptr, &connection, "settings", (dir_ + "/session").c_str());
  connection.session = &session;
  // Any input cancels a wait for the medium: the burn ends even when the
  // image maker is never reached.
  std::atomic<bool> cancel{false};
  connection.input = [&] {
    usleep(20000);
    return cancel.load();
  };
  insertBlanks();
  connection.getOptions().copies = 2;
  connection.takeSettings(*settings);
  mkisofsGate_.arm();
  std::string burnError = "not run";
  std::thread burn([&] { burnError = errorOf([&] { burnSession(connection); }); });
  bool held = mkisofsGate_.waitStarted();
  // The image maker is held: the burn has started and not written yet.
  std::string reloadError = held ? reloadWith(*settings, "fs=8m", 7) : "image maker never started";
  cancel = !held;
  mkisofsGate_.open();
  burn.join();
  ASSERT_TRUE(held);
  ASSERT_EQ("", reloadError);
  EXPECT_EQ("fs=8m", std::string(settings->cdrecordArgs));
  EXPECT_EQ(7, settings->waitForCD);
  EXPECT_EQ("", burnError);
  std::vector<std::string> runs = writeRuns();
  ASSERT_EQ(2u, runs.size()) << cdrecordGate_.args();
  for (const std::string& run : runs) EXPECT_NE(std::string::npos, run.find(" fs=4m ")) << run;
  EXPECT_EQ((std::vector<std::string>{"3 minutes.", "3 minutes."}), reservedMinutes(connection));

  FakeConnection next;
  next.session = &session;
  next.takeSettings(*settings);
  EXPECT_EQ("", errorOf([&] { burnSession(next); }));
  runs = writeRuns();
  ASSERT_EQ(3u, runs.size()) << cdrecordGate_.args();
  EXPECT_NE(std::string::npos, runs[2].find(" fs=8m ")) << runs[2];
  EXPECT_EQ(std::vector<std::string>{"7 minutes."}, reservedMinutes(next));
}

}  // namespace
}  // namespace vel::test
