// The status page's sections built from the drive tables of a drive set
// the test installs, the results
// list and the configuration of the test program, and the sessions file
// read at start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "support/LogSettings.h"
#include "burn/BurnConnection.h"
#include "burn/Drives.h"
#include "core/Exception.h"
#include "protocol/Statistics.h"
#include "support/QuietConnection.h"
#include "web/Status.h"
#include "web/WebTestSupport.h"

namespace vel::test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// The connection that holds a writer, as far as the status page asks.
class Holder : public QuietConnection {
 public:
  explicit Holder(Drives& drives, std::string user = "<joe>", std::string peer = "10.1.1.7")
      : drives_(drives), user_(std::move(user)), peer_(std::move(peer)) {}
  const char* userName() override { return user_.c_str(); }
  const char* peerName() override { return peer_.c_str(); }
  Drives& drives() override { return drives_; }

  // Reserves writer 0 for this connection as the reservation does.
  void reserveWriter() {
    writerIndex = drives_.writers.reserveFreeDrive(1);
    drives_.writers.setOwner(writerIndex, this, userName(), peerName());
  }

 private:
  Drives& drives_;
  std::string user_;
  std::string peer_;
};

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status.clearResults();
    status.setDrives(&drives_);
    saved_ = {config.showUsers, config.copySupport, config.numberOfWriters, config.numberOfReaders};
    Config::setText(config.writers[0], "0,0,0");
    Config::setText(config.writers[1], "0,4,0");
    Config::setText(config.readers[0], "0,1,0");
    config.numberOfWriters = 2;
    config.numberOfReaders = 1;
  }
  void TearDown() override {
    config.showUsers = saved_.showUsers;
    config.copySupport = saved_.copySupport;
    config.numberOfWriters = saved_.writers;
    config.numberOfReaders = saved_.readers;
    status.setDrives(nullptr);
    status.clearResults();
  }
  Drives drives_;
  struct Saved {
    bool showUsers;
    bool copySupport;
    int writers;
    int readers;
  } saved_;
};

TEST_F(StatusTest, ResultsNewestFirstWithSizesAndEscapedTexts) {
  std::string empty = text(status.resultsSection());
  EXPECT_EQ(empty.find("<tr>"), std::string::npos) << empty;
  EXPECT_TRUE(contains(empty, "<th><i18n>Result</i18n></th>\n</tr>\n")) << empty;

  config.showUsers = true;
  const int sizes[] = {70000, 1024, 1025, 0};
  for (int n = 1; n <= 12; n++) {
    status.addResult("20261221", "02:03:04", "joe@<10.0.0.1>", sizes[n % 4], n % 2 ? "OK" : "medium not present");
  }
  std::string rows = text(status.resultsSection());
  size_t twelve = rows.find("<tr>" + kCell + "12</td>");
  size_t three = rows.find("<tr>" + kCell + "3</td>");
  EXPECT_NE(twelve, std::string::npos) << rows;
  EXPECT_NE(three, std::string::npos) << rows;
  EXPECT_LT(twelve, three);
  EXPECT_EQ(rows.find("<tr>" + kCell + "2</td>"), std::string::npos) << rows;
  // 12 % 4 = 0: 70000 KB; 11: 0 KB, 10: 1025 KB, 9: 1024 KB.
  EXPECT_TRUE(contains(rows, "nowrap=\"nowrap\">68 MB</td>")) << rows;
  EXPECT_TRUE(contains(rows, "nowrap=\"nowrap\">1024 KB</td>")) << rows;
  EXPECT_TRUE(contains(rows, "nowrap=\"nowrap\">1 MB</td>")) << rows;
  EXPECT_TRUE(contains(rows, ">joe@&lt;10.0.0.1&gt;</td>")) << rows;
  EXPECT_TRUE(contains(rows, kCell + "medium not present</td>")) << rows;

  config.showUsers = false;
  status.addResult("20261221", "02:03:05", "joe@10.0.0.1", 1, "OK");
  std::string hidden = text(status.resultsSection());
  EXPECT_TRUE(contains(hidden, "<tr>" + kCell + "13</td>" + kCell + "20261221</td>" + kCell +
                                   "02:03:05</td><td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
                                   "<i18n>anonymous</i18n></td>")) << hidden;
}

TEST_F(StatusTest, SessionsFileGivesTheTotalsBeforeThisStart) {
  TempDir logs;
  writeFile(logs / "sessions",
            "20030412 14:03:07 alice                00:05:10 00:07:32 652261376 S OK\n"
            "20030413 10:00:00 bob                  00:00:10 00:00:02 0 S medium_not_present\n"
            "garbage line without numbers\n"
            "20030414 10:00:00 carol                00:00:10 00:00:02 2147483647 S OK\n");
  status.readSessionsFile((logs / "sessions").c_str());
  std::string statistics = text(status.statisticsSection());
  EXPECT_EQ(statistics, "<tr>" + kCell + "<i18n>Sessions</i18n></td>" + kCell + "0</td>" + kCell +
                            "2</td></tr>\n<tr>" + kCell + "<i18n>GB written</i18n></td>" + kCell +
                            "0.0</td>" + kCell + "2</td></tr>\n");
  status.addResult("20261221", "02:03:05", "joe@10.0.0.1", 1200 * 1024, "OK");
  statistics = text(status.statisticsSection());
  // 1200 MB more: 1 GB since the start, 3 in all.
  EXPECT_EQ(statistics, "<tr>" + kCell + "<i18n>Sessions</i18n></td>" + kCell + "1</td>" + kCell + "3</td></tr>\n<tr>" +
                            kCell + "<i18n>GB written</i18n></td>" + kCell + "1</td>" + kCell + "3</td></tr>\n");
  config.showUsers = true;
  std::string rows = text(status.resultsSection());
  EXPECT_TRUE(contains(rows, kCell + "3</td>" + kCell + "20030414</td>")) << rows;
  EXPECT_TRUE(contains(rows, ">carol</td>")) << rows;
  EXPECT_TRUE(contains(rows, kCell + "medium_not_present\n</td>")) << rows;
}

TEST_F(StatusTest, WritersAndReadersFromTheDriveTables) {
  Holder holder(drives_);
  config.showUsers = true;
  holder.reserveWriter();
  DriveTable& table = drives_.writers;
  table[0].deadline = static_cast<int>(time(nullptr)) + 90;
  table[1].state = kDriveWriting;
  table[1].percent = 42;
  std::string writers = text(status.writersSection());
  EXPECT_TRUE(contains(writers, kCell + "<i18n>reserved</i18n> <i18n>by</i18n> &lt;joe&gt;@10.1.1.7</td>"))
      << writers;
  EXPECT_TRUE(contains(writers, kCell + "00:01:30</td>") || contains(writers, kCell + "00:01:29</td>")) << writers;
  EXPECT_TRUE(contains(writers, "<tr>" + kCell + "2</td>" + kCell + "0,4,0</td>" + kCell +
                                    "<i18n>writing</i18n> (cdrecord)</td>" + kCell + "&nbsp;42%</td></tr>"))
      << writers;

  config.showUsers = false;
  table[0].deadline = static_cast<int>(time(nullptr)) - 5;
  writers = text(status.writersSection());
  EXPECT_TRUE(contains(writers, kCell + "<i18n>reserved</i18n></td>" + kCell + "00:00:00</td>")) << writers;

  config.copySupport = false;
  EXPECT_EQ(text(status.readersSection()), "");
  config.copySupport = true;
  drives_.readers[0].state = kDriveCopying;
  EXPECT_EQ(text(status.readersSection()),
            "<tr>" + kCell + "1</td>" + kCell + "0,1,0</td>" + kCell + "<i18n>reading</i18n></td></tr>\n");
}

// The state names the tool that does the step: the CD's texts as they
// stand, a DVD or BD step its own tool; verifying names none.
TEST_F(StatusTest, AWritersStateNamesTheToolThatRuns) {
  struct Case {
    int state;
    const char* tool;
    const char* text;
  } cases[] = {
      {kDriveBlanking, nullptr, "<i18n>blanking CD-RW</i18n> (cdrecord)"},
      {kDriveMakingImage, nullptr, "<i18n>creating image</i18n> (mkisofs)"},
      {kDriveWriting, nullptr, "<i18n>writing</i18n> (cdrecord)"},
      {kDriveFixating, nullptr, "<i18n>fixating</i18n> (cdrecord)"},
      {kDriveWriting, "growisofs", "<i18n>writing</i18n> (growisofs)"},
      {kDriveBlanking, "growisofs", "<i18n>blanking</i18n> (growisofs)"},
      {kDriveWriting, "dvd+rw-format", "<i18n>formatting</i18n> (dvd+rw-format)"},
      {kDriveBlanking, "dvd+rw-format", "<i18n>blanking</i18n> (dvd+rw-format)"},
      {kDriveVerifying, "growisofs", "<i18n>verifying</i18n>"},
  };
  DriveTable& table = drives_.writers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    table[1].state = c.state;
    table[1].tool = c.tool;
    table[1].percent = 7;
    std::string writers = text(status.writersSection());
    EXPECT_TRUE(contains(writers, kCell + "0,4,0</td>" + kCell + c.text + "</td>" + kCell + "&nbsp;7%</td>"))
        << writers;
  }
  table.release(1);
  EXPECT_EQ(table[1].tool.load(), nullptr) << "a freed writer keeps no tool";
}

// A connection ends and is freed as soon as it has given its writer back,
// while a page view may be built on another thread at that moment: the page
// shows the names of a holder whole or not at all, and never reads a
// connection that has gone (the sanitizer builds see such a read).
TEST_F(StatusTest, APageViewNeverReadsAConnectionThatHasGone) {
  config.showUsers = true;
  std::atomic<bool> done{false};
  std::atomic<int> namesSeen{0};
  std::string mismatch;
  std::thread viewer([&] {
    const std::regex holder("<i18n>by</i18n> user(\\d+)@peer(\\d+)<");
    while (!done) {
      std::string writers = text(status.writersSection());
      std::smatch names;
      if (!std::regex_search(writers, names, holder)) continue;
      if (names[1] != names[2]) mismatch = writers;
      namesSeen++;
    }
  });
  // Until the viewer has caught a few holders, with a deadline: how many
  // holders that takes depends on how the two threads are scheduled.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A reservation that misses writer 0 ends the loop, not the test: the
  // viewer is stopped and joined whatever happened.
  int reserved = 0;
  for (int i = 0; namesSeen < 50 && std::chrono::steady_clock::now() < deadline; i++) {
    auto connection = std::make_unique<Holder>(drives_, "user" + std::to_string(i), "peer" + std::to_string(i));
    connection->reserveWriter();
    reserved = connection->writerIndex;
    if (reserved >= 0) drives_.writers.release(reserved);
    if (reserved != 0) break;
  }
  done = true;
  viewer.join();
  EXPECT_EQ(reserved, 0) << "the free writer 0 was not the one reserved";
  EXPECT_EQ(mismatch, "");
  EXPECT_GE(namesSeen.load(), 50);
}

// The sessions-file writer tells the status page of every result through
// the listener the daemon installs: the page shows the text with its
// blanks, the file has them as underscores.
TEST_F(StatusTest, ResultsReachThePageThroughTheStatisticsListener) {
  TempDir logs;
  char* savedLogDir = config.logDir != nullptr ? strdup(config.logDir) : nullptr;
  useLogDir(logs.path().c_str());
  Statistics::setResultListener([](const char* date, const char* time, const char* user, int kilobytes,
                                   const char* text) { status.addResult(date, time, user, kilobytes, text); });
  config.showUsers = true;
  DiscInfo medium;
  medium.blocksCurrent = 359849;
  medium.blocksRemaining = 41362;
  medium.sectorSize = 2048;
  ConnectionFigures figures;
  figures.user = "alice";
  figures.clientUser = "Linux-alice";
  figures.peerName = "10.1.1.7";
  figures.medium = &medium;
  time_t now = time(nullptr);
  Statistics::recordResult(figures, "S", "medium not present", now);
  Statistics::setResultListener(nullptr);
  useLogDir(savedLogDir);
  free(savedLogDir);

  EXPECT_TRUE(contains(readFile(logs / "sessions"),
                       " 652261376 S medium_not_present\tLinux-alice@10.1.1.7\tmedium not present\n"))
      << readFile(logs / "sessions");
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", localtime(&now));
  std::string rows = text(status.resultsSection());
  EXPECT_TRUE(contains(rows, kCell + "1</td>" + kCell + date + "</td>")) << rows;
  EXPECT_TRUE(contains(rows, ">Linux-alice@10.1.1.7</td>")) << rows;
  EXPECT_TRUE(contains(rows, "nowrap=\"nowrap\">622 MB</td>" + kCell + "medium not present</td>")) << rows;
}

// A log folder where the sessions file cannot be made loses that file's
// line only: the page still learns of the result.
TEST_F(StatusTest, AResultReachesThePageWhenTheSessionsFileCannotBeWritten) {
  TempDir logs;
  char* savedLogDir = config.logDir != nullptr ? strdup(config.logDir) : nullptr;
  useLogDir((logs / "missing").c_str());
  Statistics::setResultListener([](const char* date, const char* time, const char* user, int kilobytes,
                                   const char* text) { status.addResult(date, time, user, kilobytes, text); });
  ConnectionFigures figures;
  figures.user = "bob";
  figures.clientUser = "Linux-bob";
  figures.peerName = "10.1.1.8";
  Statistics::recordResult(figures, "S", "write failed", time(nullptr));
  Statistics::setResultListener(nullptr);
  useLogDir(savedLogDir);
  free(savedLogDir);

  EXPECT_NE(0, access((logs / "missing").c_str(), F_OK));
  std::string rows = text(status.resultsSection());
  EXPECT_TRUE(contains(rows, kCell + "write failed</td>")) << rows;
}

TEST_F(StatusTest, ConfigurationErrorWithItsAdvice) {
  Exception boxed("Cannot run <cdrecord> as root.");
  boxed.setDetail("Run as root:<br>[chmod 4711 /usr/bin/cdrecord] then reload.");
  EXPECT_EQ(text(Status::formatConfigError(boxed)),
            "<h2>Server Configuration Error</h2>\n<h3>Cannot run &lt;cdrecord&gt; as root.</h3>\n"
            "Run as root:<br>\n<table bgcolor=\"#E0E0E0\" cellpadding=\"10\" width=\"100%\"><tr><td>\n"
            "chmod 4711 /usr/bin/cdrecord\n</td></tr></table>\n then reload.\n"
            "<h3>Reload this page to try again!</h3>\n");
  Exception plain("Cannot find x.");
  plain.setDetail("Install <b>x</b>.");
  EXPECT_EQ(text(Status::formatConfigError(plain)),
            "<h2>Server Configuration Error</h2>\n<h3>Cannot find x.</h3>\nInstall <b>x</b>.\n"
            "<h3>Reload this page to try again!</h3>\n");
}

}  // namespace
}  // namespace vel::test

