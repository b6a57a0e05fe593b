// The option record and the reply framing, in process: a DVDplusRW
// session on one end of a socket pair, its lines read from the other end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/LogSettings.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "core/Boolean.h"
#include "protocol/DVDplusRW.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

using Lines = std::vector<std::string>;

// Each test gets a fresh session on ends_[0] and plays the client on ends_[1], all in one thread.
// A command is therefore written before the session is told to read it, and its reply already
// waits in the socket when the test collects it.
class SessionInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    useLogDir(logDir_.path().c_str());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    server_ = std::make_unique<DVDplusRW>(ends_[0], services_);
    // The session greets while it is being constructed. Taking the greeting out here leaves the
    // socket empty, so the first run() of a test returns the lines of its own command alone.
    ASSERT_EQ(readLines().back(), "OK connected");
  }
  void TearDown() override {
    // The session goes while its descriptor is still open; the fixture closes both ends itself.
    server_.reset();
    close(ends_[0]);
    close(ends_[1]);
  }

  // Everything the server wrote so far, as lines.
  Lines readLines() {
    std::string text;
    char piece[4096];
    pollfd entry = {ends_[1], POLLIN, 0};
    // A zero time limit is enough because the session has finished writing by the time this is
    // called; an empty socket ends the loop at once instead of blocking the test.
    while (poll(&entry, 1, 0) > 0) {
      ssize_t n = read(ends_[1], piece, sizeof piece);
      if (n <= 0) break;
      text.append(piece, static_cast<size_t>(n));
    }
    Lines lines;
    size_t start = 0;
    // Only text closed by a line feed counts as a line: "OK \nINFO x" would give just "OK ".
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // One line, one readCommand(). The line must be in the socket first, since nobody else could
  // supply it while the session reads. Lines left unread from earlier calls would come back in
  // front of this reply.
  Lines run(const std::string& line) {
    std::string data = line + "\n";
    EXPECT_EQ(write(ends_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    server_->readCommand();
    return readLines();
  }
  Options& options() { return server_->getOptions(); }

  TempDir logDir_;
  // No store, accounts or queues: the option commands need none.
  ConnectionServices services_;
  int ends_[2];
  std::unique_ptr<DVDplusRW> server_;
};

TEST_F(SessionInProcess, SpeedAndCopiesStayInRange) {
  // The rows share one session and run in order; speed is the value that must stand after the row,
  // so a refused row repeats the one before. 99 is refused and leaves 6, yet 40 is accepted and
  // lowered to 8, and "2x" counts as 2.
  const struct {
    const char* line;
    const char* reply;
    int speed;
  } speeds[] = {
      {"setSpeed 6", "OK ", 6},   {"setSpeed 99", "ERR missing or invalid argument", 6},
      {"setSpeed 40", "OK ", 8},  {"setSpeed 0", "ERR missing or invalid argument", 8},
      {"setSpeed 2x", "OK ", 2},  {"setSpeed", "ERR missing or invalid argument", 2},
      {"setSpeed 3 4", "ERR missing or invalid argument", 2},
  };
  EXPECT_EQ(options().speed, config.defaultSpeed);
  for (const auto& row : speeds) {
    EXPECT_EQ(run(row.line), Lines{row.reply}) << row.line;
    EXPECT_EQ(options().speed, row.speed) << row.line;
  }
  EXPECT_EQ(run("setCopies 3"), Lines{"OK "});
  // 11 is one above the limit and gets a reply naming it, while -1 gets the plain text; the 3 set
  // before survives both.
  EXPECT_EQ(run("setCopies 11"),
            Lines{"ERR missing or invalid argument: this server makes at most 10 copies"});
  EXPECT_EQ(run("setCopies -1"), Lines{"ERR missing or invalid argument"});
  EXPECT_EQ(options().copies, 3);
}

TEST_F(SessionInProcess, ProtocolVersionDecidesTheDefaults) {
  // The flags hold 0 or 1, so a sum of 3 means that all three are on.
  EXPECT_EQ(options().closeCD + options().joliet + options().rockRidge, 3);
  EXPECT_EQ(run("setProtocol two"), Lines{"ERR invalid"});
  EXPECT_EQ(run("setProtocol 2"), Lines{"OK "});
  // Changing the protocol alone leaves the options as they are; the lower defaults of protocol 2
  // appear with resetOptions below.
  EXPECT_EQ(options().closeCD + options().joliet + options().rockRidge, 3);
  EXPECT_TRUE(server_->context().showsCdrecord());
  EXPECT_TRUE(server_->context().showsMkisofs());
  EXPECT_EQ(run("setVolumeID keep"), Lines{"OK "});
  EXPECT_EQ(run("setBootImage boot.img"), Lines{"OK "});
  EXPECT_EQ(run("setDAO"), Lines{"OK "});
  // The reset clears the flags and the boot image, which becomes null rather than an empty string,
  // but keeps the protocol version and the volume ID.
  EXPECT_EQ(run("resetOptions"), Lines{"OK "});
  EXPECT_EQ(options().closeCD + options().joliet + options().rockRidge + options().DAO, 0);
  EXPECT_EQ(options().protocol, 2);
  EXPECT_STREQ(options().volumeID(), "keep");
  EXPECT_EQ(options().bootImage(), nullptr);
}

TEST_F(SessionInProcess, FlagCommandsSetTheirOption) {
  const struct {
    const char* command;
    // A pointer to member lets one loop read a different field of the same record for each row.
    int Options::*flag;
  } flags[] = {
      {"setBlankTOC", &Options::blankTOC}, {"setBurnOffline", &Options::burnOffline},
      {"setDAO", &Options::DAO},           {"setDVDVideo", &Options::DVDVideo},
      {"setFormat", &Options::format},     {"setHFS", &Options::HFS},
      {"setHideContents", &Options::hideContents}, {"setLaserOff", &Options::laserOff},
      {"setOverburn", &Options::overburn}, {"SETWARNIFNOTEMPTY", &Options::warnIfNotEmpty},
  };
  for (const auto& row : flags) {
    // Checking for 0 first proves that the 1 afterwards comes from this row's command and not from
    // an earlier one. Extra words are ignored here, unlike with setSpeed.
    EXPECT_EQ(options().*row.flag, 0) << row.command;
    EXPECT_EQ(run(std::string(row.command) + " ignored words"), Lines{"OK "});
    EXPECT_EQ(options().*row.flag, 1) << row.command;
  }
  EXPECT_EQ(run("setVerify"), Lines{"OK "});
  EXPECT_EQ(options().verify, 1);
  // config outlives this test, so the setting is put back after the refusal has been seen.
  bool verify = config.verify;
  config.verify = false;
  EXPECT_EQ(run("setVerify"), Lines{"ERR not supported"});
  config.verify = verify;
}

TEST_F(SessionInProcess, MediumBootImageAndVolumeID) {
  EXPECT_EQ(run("setMedium CD-RW"), Lines{"OK "});
  EXPECT_EQ(options().medium, Options::kMediumCD);
  EXPECT_EQ(run("setMedium"), Lines{"ERR setMedium [CD-R | DVD+RW | DVD+R | DVD-R | DVD-RW | BD-R | BD-RE]"});
  int inquired = config.writerInquired[0];
  int writesBD = config.writerWritesBD[0];
  // A writer that has not answered its inquiry is refused as a DVD+RW writer, and the medium stays
  // at the CD chosen above.
  config.writerInquired[0] = 0;
  Lines refused = run("setMedium dvd+rw");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(" does not seem to be a DVD+RW writer"), std::string::npos);
  EXPECT_EQ(options().medium, Options::kMediumCD);

  // Each word's code, for a writer that answered its inquiry as a DVD
  // writer and as a BD writer; old words keep their old codes and texts.
  struct Row {
    const char* word;
    int code;
    const char* refusalOfDVDWriter;  // null: a DVD writer takes it
  } rows[] = {
      {"DVD+RW", Options::kMediumDVDplusRW, nullptr}, {"dvd+r", Options::kMediumDVDplusR, nullptr},
      {"DVD-R", Options::kMediumDVDminusR, nullptr},  {"Dvd-Rw", Options::kMediumDVDminusRW, nullptr},
      {"bd-r", Options::kMediumBDR, " does not seem to be a BD-R writer"},
      {"BD-RE", Options::kMediumBDRE, " does not seem to be a BD-RE writer"},
      {"CD-R", Options::kMediumCD, nullptr},          {"BD-ROM", Options::kMediumCD, nullptr},
  };
  for (int bd = 0; bd <= 1; bd++) {
    config.writerInquired[0] = 1;
    config.writerWritesBD[0] = bd;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.word) + (bd ? " on a BD writer" : " on a DVD writer"));
      // Back to CD before each row, so that a refusal has a known value to leave alone. Without
      // this, a refused "bd-r" would still show the DVD-RW of the row before it.
      EXPECT_EQ(run("setMedium CD-R"), Lines{"OK "});
      Lines reply = run(std::string("setMedium ") + row.word);
      // On the DVD writer only the two rows with a refusal text come here; on the BD writer all
      // eight rows must succeed. "BD-ROM" is answered with OK too and leaves CD as the medium.
      if (!bd && row.refusalOfDVDWriter != nullptr) {
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find(row.refusalOfDVDWriter), std::string::npos) << reply[0];
        EXPECT_EQ(options().medium, Options::kMediumCD);
      } else {
        EXPECT_EQ(reply, Lines{"OK "});
        EXPECT_EQ(options().medium, row.code);
      }
    }
  }
  // Without DVDSupport the tool detection has no DVD tools: the new media
  // are refused, DVD+RW keeps its old check.
  Boolean* dvdSupport = static_cast<Boolean*>(config.item(config.findItem("DVDSupport"))->activeValue);
  bool dvdSupportWas = dvdSupport->booleanValue();
  // The writer still counts as inquired and able to write BD from the last pass of the loop, where
  // it took DVD-R, so the refusal below comes from this setting alone.
  dvdSupport->setValue(false);
  refused = run("setMedium DVD-R");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(" does not seem to be a DVD-R writer"), std::string::npos);
  EXPECT_EQ(run("setMedium DVD+RW"), Lines{"OK "});
  dvdSupport->setValue(dvdSupportWas);
  // DVDSupport is back by now, so this refusal is due to the missing inquiry.
  config.writerInquired[0] = 0;
  refused = run("setMedium DVD-RW");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(" does not seem to be a DVD-RW writer"), std::string::npos);
  config.writerInquired[0] = inquired;
  config.writerWritesBD[0] = writesBD;

  // Leading slashes are stripped, which makes the name relative. A name with /../ inside is
  // refused below, and the earlier one stays.
  EXPECT_EQ(run("setBootImage //boot/img"), Lines{"OK "});
  EXPECT_STREQ(options().bootImage(), "boot/img");
  EXPECT_EQ(run("setBootImage a/../../b"), Lines{"ERR file name contains /../"});
  EXPECT_STREQ(options().bootImage(), "boot/img");
  EXPECT_EQ(run("setBootImage"), Lines{"ERR setBootImage <filename>"});

  // A long ID is cut to 32 characters without an error.
  EXPECT_EQ(run("setVolumeID " + std::string(40, 'v')), Lines{"OK "});
  EXPECT_EQ(std::string(options().volumeID()), std::string(32, 'v'));
  EXPECT_EQ(run("setVolumeID"), Lines{"ERR setVolumeID <ID>"});
  // The volume ID is decoded twice: once by the dispatcher, once more here.
  EXPECT_EQ(run("setProtocol 4"), Lines{"OK "});
  // The first decoding turns %25 into a percent sign and gives "my%20disc"; the second gives "my
  // disc". Protocol 4 is set first because the percent form depends on the version.
  EXPECT_EQ(run("setVolumeID my%2520disc"), Lines{"OK "});
  EXPECT_STREQ(options().volumeID(), "my disc");
}

TEST_F(SessionInProcess, OneFinalReplyPerCommandAndGuardedLines) {
  EXPECT_EQ(run("noop"), Lines{"OK "});
  // A second final reply for the same command is not sent.
  server_->sendOK("late");
  // The noop above already had its final reply, so an error is dropped just like a second OK.
  server_->sendError("later");
  EXPECT_EQ(readLines(), Lines{});
  // Tool output reaches the client only on request; a line feed never.
  server_->message("CDRECORD", "%s", "hidden");
  // message() cuts its text at the line feed and sends "first", whereas toClient() below drops a
  // text with a line feed entirely.
  server_->message("INFO", "%s", "first\nsecond");
  server_->toClient("HINT", new String("a\nb"));
  server_->toClient("HINT", new String("percentDone 50"));
  EXPECT_EQ(readLines(), (Lines{"INFO first", "HINT percentDone 50"}));
  EXPECT_EQ(run("setShowCdrecord"), Lines{"OK "});
  server_->message("CDRECORD", "%s", "shown");
  // The line shown just before still arrives although it is read later; what follows this call is
  // not sent.
  server_->setOffline();
  server_->message("INFO", "%s", "offline");
  EXPECT_EQ(readLines(), Lines{"CDRECORD shown"});
}

}  // namespace
}  // namespace vel::test
