// The program log: levels, debug categories, the line format, repeat
// folding, reopening, and the text classes' report lines.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogSettings.h"
#include "support/TempDir.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/String.h"
#include "core/StringBuffer.h"

namespace vel {
namespace {

// Points the global logger at a fresh folder for each test and puts its settings back afterwards.
// Most tests use a Log of their own in that folder; those about messages the text classes write by
// themselves need the global one.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = vel::test::makeTempDir("vel-log-");
    ASSERT_FALSE(dir.empty());
    dir_ = dir;
    // Level, folder and categories are saved before the calls below replace them.
    savedLevel_ = logger.level();
    Config::setText(savedDir_, config.logDir);
    Config::setText(savedDebug_, logger.debugCategories().c_str());
    test::useLogDir(dir_.c_str());
    test::setLogDebug("");
    test::setLogLevel(1);
  }
  void TearDown() override {
    test::setLogLevel(savedLevel_);
    test::useLogDir(savedDir_);
    test::setLogDebug(savedDebug_);
    // The saved texts are cleared only now, after the calls above have used them.
    Config::setText(savedDir_, nullptr);
    Config::setText(savedDebug_, nullptr);
    // The folder goes last, when the settings no longer name it.
    EXPECT_EQ(test::removeFolder(dir_), "");
  }
  std::string path() const { return dir_ + "/log"; }
  // The lines of the log file with the time and thread prefix removed.
  std::vector<std::string> texts() const {
    std::ifstream in(path());
    std::vector<std::string> out;
    std::string line;
    // Six digits of time and a thread number of five or more: "101500 T12345 L1 shown" becomes "L1
    // shown". A line without this prefix is kept as it is.
    std::regex prefix("^[0-9]{6} T[0-9]{5,} ");
    while (std::getline(in, line)) out.push_back(std::regex_replace(line, prefix, ""));
    return out;
  }
  std::string dir_;
  int savedLevel_ = 1;
  char* savedDir_ = nullptr;
  char* savedDebug_ = nullptr;
};

// The same info call is made at level 1 and again at level 3, and only the second is written;
// likewise verbose is dropped at 3 and written at 4.
TEST_F(LogTest, LevelsDecideWhatIsWritten) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  log.log(2, "hidden");
  log.log(1, "shown");
  log.info("info %d", 3);
  log.configure(3, "", dir_.c_str());
  log.info("info %d", 3);
  log.verbose("verbose");
  log.configure(4, "", dir_.c_str());
  log.verbose("verbose");
  EXPECT_EQ((std::vector<std::string>{"L1 shown", "L3 info 3", "L4 verbose"}), texts());
}

TEST_F(LogTest, LineFormatIsTimeThreadLevelText) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  // The line break inside the text must come out as "<br>", so that one message stays one line of
  // the file.
  log.log(1, String::empty + "two\nlines");
  std::ifstream in(path());
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex("[0-2][0-9][0-5][0-9][0-5][0-9] T[0-9]{5,} L1 two<br>lines")))
      << line;
}

TEST_F(LogTest, RepeatedTextsAreFolded) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  log.log(1, "same");
  log.log(1, "same");
  // Without the higher level the next message would be filtered out and not counted. It is counted
  // although its level differs, so folding compares the text alone: three calls give one line and
  // "repeated 2 times".
  log.configure(2, "", dir_.c_str());
  log.log(2, "same");
  // A different text ends the run, and the count is written before it.
  log.log(1, "other");
  log.log(1, "again");
  EXPECT_EQ((std::vector<std::string>{"L1 same", "repeated 2 times", "L1 other", "L1 again"}), texts());
}

TEST_F(LogTest, DebugCategoriesAreSubstrings) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  // A category is written when its name occurs within this list. "Process" does, but
  // "Process::start" does not, although it begins with a listed name.
  log.configure(1, "Process,Server::noDisc()", dir_.c_str());
  log.debug("Process", "p %d", 1);
  log.debug("Server::noDisc()", "n");
  log.debug("Process::start", "not written");
  // The form taking a String writes "L9" and the category before the text, where the format form
  // writes "L*" and the text alone.
  log.debug("Process", String::empty + "consumed");
  // At level 9 a category is written even with an empty list.
  log.configure(9, "", dir_.c_str());
  log.debug("Anything", "any");
  EXPECT_EQ((std::vector<std::string>{"L* p 1", "L* n", "L9 Process consumed", "L* any"}), texts());
}

TEST_F(LogTest, ClosedLogDropsEverythingQuietly) {
  // The count of live buffers shows whether a log that was never opened still releases the texts
  // handed to it, including the one made with new, which nothing here deletes.
  long before = StringBuffer::existing();
  {
    Log log;
    log.log(1, "nothing");
    log.log(1, String::empty + "chain");
    log.log(1, new String("heap"));
    log.debug("x", String::empty + "y");
    log.reopen();
  }
  EXPECT_EQ(before, StringBuffer::existing());
  std::ifstream in(path());
  EXPECT_FALSE(in.good());
}

TEST_F(LogTest, ReopenStartsAFreshFileAfterRotation) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  log.log(1, "before");
  // Renaming does not affect the open file, so "still old" goes into log.1. Only the reopen
  // creates a new file under the usual name, the one texts() reads.
  ASSERT_EQ(0, rename(path().c_str(), (path() + ".1").c_str()));
  log.log(1, "still old");
  log.reopen();
  log.log(1, "after");
  EXPECT_EQ((std::vector<std::string>{"L1 after"}), texts());
}

TEST_F(LogTest, AFailedReopenSilencesTheLogUntilTheNextOneSucceeds) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  log.log(1, "before");
  std::string gone = dir_ + "/gone";
  log.configure(1, "", gone.c_str());
  // After this failure the log must not fall back on the file it had before: "dropped" may appear
  // nowhere. The later reopen appends, which is why "before" is still there.
  log.reopen();  // no such directory
  log.log(1, "dropped");
  log.configure(1, "", dir_.c_str());
  log.reopen();
  log.log(1, "after");
  EXPECT_EQ((std::vector<std::string>{"L1 before", "L1 after"}), texts());
}

TEST_F(LogTest, ReopenWhileOtherThreadsLogLosesNoLineAndTouchesNoClosedFile) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  // Turns on the category "x", so that the writers' debug calls reach the file too and compete
  // with the reopening.
  log.configure(1, "x", dir_.c_str());
  std::atomic<int> running{3};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++) {
    writers.emplace_back([&log, &running, t] {
      for (int i = 0; i < 3000; i++) {
        // Writer and line number make each text unique; equal texts could be folded, and the count
        // of 3 times 3000 lines would not come out.
        log.log(1, String::empty + "writer " + t + " line " + i);
        log.debug("x", "debug %d", i);
      }
      // Counted down after a writer's last line, so the reopening goes on until all three are
      // done.
      running--;
    });
  }
  // Every reopen closes the file that the writers were just using.
  while (running > 0) log.reopen();
  for (std::thread& w : writers) w.join();
  int written = 0;
  for (const auto& line : texts()) written += line.rfind("L1 writer ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(9000, written);
}

TEST_F(LogTest, SignalLineHasTheSameFormat) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  log.logFromSignal(1, "sigPipeHandler: broken pipe");
  EXPECT_EQ((std::vector<std::string>{"L1 sigPipeHandler: broken pipe"}), texts());
}

// A fatal signal's line comes after the count of the lines folded before
// it, which would otherwise be lost with the process.
TEST_F(LogTest, SignalLineWritesThePendingRepeatCountFirst) {
  Log log;
  log.configure(1, "", dir_.c_str());
  log.open(false);
  // The first of the five is written and four are held back as a count, which no later log call
  // gets to write.
  for (int i = 0; i < 5; i++) log.log(1, "same");
  log.logFromSignal(1, "sigSegvHandler: preparing for termination");
  EXPECT_EQ((std::vector<std::string>{"L1 same", "repeated 4 times",
                                      "L1 sigSegvHandler: preparing for termination"}),
            texts());
}

TEST_F(LogTest, NonTemporaryFreeIsReported) {
  logger.open(false);
  String named("abc");
  // The object lives on the stack and was not made as a temporary, so the call must report it and
  // leave it usable. The report goes to the global logger, hence its use here.
  String::free(&named);
  std::vector<std::string> lines = texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("L1 String::free: non-tmp string: <abc>", lines.back());
}

TEST_F(LogTest, LiveBufferReportComesOncePerTenAboveTheThreshold) {
  logger.open(false);
  // Earlier tests may have raised the threshold: grow the number of live
  // buffers until at least two reports have come, at most to 20000.
  std::vector<StringBuffer*> buffers;
  std::vector<long> counts;
  std::regex report("L1 StringBuffer: no = [0-9]+ existing = ([0-9]+)");
  while (counts.size() < 2 && buffers.size() < 20000) {
    for (int i = 0; i < 25; i++) buffers.push_back(new StringBuffer(1));
    // The whole file is read again in each round, so counts from the round before must go first.
    counts.clear();
    for (const auto& line : texts()) {
      std::smatch m;
      if (std::regex_match(line, m, report)) counts.push_back(std::stol(m[1]));
    }
  }
  for (StringBuffer* b : buffers) delete b;
  // Each report names a distinct count of 101, 111, 121, ... live buffers.
  ASSERT_FALSE(counts.empty());
  for (size_t i = 0; i < counts.size(); i++) {
    // Reports come at counts ending in 1 and above 100, and each is exactly ten above the one
    // before, so none is skipped or written twice.
    EXPECT_EQ(1, counts[i] % 10) << counts[i];
    EXPECT_GT(counts[i], 100);
    if (i > 0) {
      EXPECT_EQ(counts[i - 1] + 10, counts[i]);
    }
  }
}

TEST_F(LogTest, LoggingWhileLiveBuffersGrowNeverDeadlocks) {
  // Every log call passes live-buffer counts that trigger the text classes'
  // own report line; that line must never be asked for under the lock.
  logger.open(false);
  std::vector<StringBuffer*> buffers;
  for (int i = 0; i < 200; i++) {
    buffers.push_back(new StringBuffer(1));
    logger.log(1, String::empty + "line " + i);
  }
  for (StringBuffer* b : buffers) delete b;
  // A deadlock would show as a test that hangs; reaching this line with the last message at the
  // end of the file means that every call returned.
  EXPECT_EQ("L1 line 199", texts().back());
}

}  // namespace
}  // namespace vel
