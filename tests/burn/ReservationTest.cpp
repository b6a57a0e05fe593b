// Reservation, the wait for a medium and the short drive runs, on the
// build's drive emulator with a recording connection (FakeConnection):
// the lines the client would see, the connection's drive table and queues
// after each outcome.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/Drives.h"
#include "burn/FakeConnection.h"
#include "burn/Reservation.h"
#include "core/WaitingQueue.h"
#include "core/Exception.h"
#include "support/ErrorOf.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

using Lines = std::vector<std::string>;

// Each test gets an emulated drive with its state in a fresh temporary directory, and a
// FakeConnection that records the lines sent to the client. The tests call the reservation
// functions directly, then compare the recorded lines, the drive table and the queue. The
// shortened reservation time is global, so it is set back to 0, meaning the configured time,
// before and after each test.
class ReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useEmulator(dir_ / "state");
    setReservationSecondsForTesting(0);
    // No reservation text unless a test writes one.
    Config::setText(config.waitForCDFile, (dir_ / "waitForCD").c_str());
  }
  void TearDown() override { setReservationSecondsForTesting(0); }

  // Reads the emulator's own state file, so the answer does not depend on the code under test.
  // Anything but "tray=open" counts as closed.
  std::string trayOf(int drive) {
    std::string conf = readFile(dir_ / ("state/drive" + std::to_string(drive) + "/drive.conf"));
    return conf.find("tray=open") != std::string::npos ? "open" : "closed";
  }

  // Reserves writer 0 for `connection` as the operations do.
  void reserve(FakeConnection& connection) {
    // The connection must be in the queue before it waits. Alone in the queue it has its turn at
    // once; behind another one this call would block.
    joinQueue(connection, connection.drives().writerQueue());
    waitForWriter(connection);
  }

  // A writer is free only when all four agree: the connection's index, the drive's state and
  // owner, and the queue. Tests must call both releaseWriter and leaveQueue first.
  void expectFreed(FakeConnection& connection) {
    EXPECT_EQ(-1, connection.writerIndex);
    EXPECT_EQ(kDriveFree, connection.drives().writers[0].state.load());
    EXPECT_EQ(nullptr, connection.drives().writers[0].owner.load());
    EXPECT_EQ(0, connection.drives().writerQueue()->count());
  }

  TempDir dir_;
};

TEST_F(ReservationTest, ThirdInLineIsToldItsRankUntilItsTurn) {
  Drives drives(8);
  WaitingQueue& queue = *drives.writerQueue();
  FakeConnection first(1), second(2), third(3);
  for (FakeConnection* c : {&first, &second, &third}) {
    c->sharedDrives = &drives;
    joinQueue(*c, &queue);
  }
  // waitForWriter blocks until the third connection's turn, so it runs in a thread while the test
  // lets the others leave.
  std::thread waiter([&] { waitForWriter(third); });
  ASSERT_TRUE(waitUntil([&] { return third.tagged("HINT").size() == 1; }, 60000));
  leaveQueue(first, &queue);
  // Waiting for the second hint before the next one leaves is needed: if both left together, "rank
  // 1" might never be sent. The rank is the number of connections ahead, so the third starts with
  // 2.
  ASSERT_TRUE(waitUntil([&] { return third.tagged("HINT").size() == 2; }, 60000));
  leaveQueue(second, &queue);
  waiter.join();
  EXPECT_EQ((Lines{"rank 2", "rank 1"}), third.tagged("HINT"));
  EXPECT_EQ(0, third.writerIndex);
  EXPECT_EQ(kDriveReserved, drives.writers[0].state.load());
  releaseWriter(third);
  leaveQueue(third, &queue);
  expectFreed(third);
}

TEST_F(ReservationTest, InputWhileWaitingForTheWriterCancels) {
  Drives drives(8);
  WaitingQueue& queue = *drives.writerQueue();
  FakeConnection ahead(1), waiting(2);
  ahead.sharedDrives = waiting.sharedDrives = &drives;
  // The writer itself is free, but the first in the queue has the right to it, so the second has
  // to wait and can be cancelled there.
  joinQueue(ahead, &queue);
  joinQueue(waiting, &queue);
  config.numberOfWriters = 1;
  waiting.input = [] { return true; };
  EXPECT_EQ("waiting for writer cancelled", errorOf([&] { waitForWriter(waiting); }));
  EXPECT_EQ(-1, waiting.writerIndex);
  EXPECT_EQ(kDriveFree, drives.writers[0].state.load());
}

TEST_F(ReservationTest, ReservationTextReplacesTheFirstOfEachWord) {
  FakeConnection connection;
  connection.writerIndex = 0;
  std::string file = dir_ / "waitForCD";
  // The file does not exist yet, so the built-in text is sent.
  reservationMessage(connection);
  EXPECT_EQ((Lines{"Please insert a CD-R(W)!"}), connection.tagged("INFO"));

  writeFile(file, "Writer $writerNo ($writerType), $writerNo again\n"
                  "%d minutes, %d, $reservedMinutes\n"
                  "no line end");
  connection.lines.clear();
  reservationMessage(connection);
  // Writer index 0 is shown to the client as 1. "$writerNo" is replaced once and its second use
  // stays as written; likewise only the first "%d" becomes the minutes, while "$reservedMinutes"
  // is a word of its own and is replaced too. The last line has no line feed and is not sent.
  EXPECT_EQ((Lines{"Writer 1 (VELEMU DVD+RW-EMULATOR 1.00), $writerNo again", "1 minutes, %d, 1"}),
            connection.tagged("INFO"));
}

TEST_F(ReservationTest, MediumPresentIsDetectedAndTheRecordReset) {
  FakeConnection connection;
  reserve(connection);
  DiscInfo& info = connection.getDiscInfo();
  // Values of an earlier medium, which must not survive into the new reservation. The checks below
  // show what they are reset to, such as -1 for msinfoNext and 2048 for sectorSize.
  info.blocksTotal = 5;
  info.msinfoNext = 7;
  info.manufacturerIndex = 3;
  info.sectorSize = 2352;
  info.isBlank = 1;
  // The reservation lasts its full time from the moment it was announced,
  // however long the medium check took.
  time_t before = time(nullptr);
  waitForCD(connection);
  time_t after = time(nullptr);
  EXPECT_EQ((Lines{"writer reserved", "CD detected"}), connection.tagged("HINT"));
  EXPECT_EQ(0, info.blocksTotal);
  EXPECT_EQ(-1, info.msinfoNext);
  EXPECT_EQ(-2, info.manufacturerIndex);
  EXPECT_EQ(2048, info.sectorSize);
  EXPECT_EQ(1, info.isBlank);
  const DriveStatus& writer = connection.drives().writers[0];
  EXPECT_EQ(kDriveReserved, writer.state.load());
  EXPECT_EQ(&connection, writer.owner.load());
  int seconds = 60 * connection.settings().waitForCD;
  EXPECT_GT(seconds, 0);
  // The clock may move on during the call, so the deadline is held between two bounds. With a
  // setting of 10 minutes it must lie from before + 600 to after + 600.
  EXPECT_GE(writer.deadline.load(), before + seconds);
  EXPECT_LE(writer.deadline.load(), after + seconds);
  releaseWriter(connection);
  leaveQueue(connection, connection.drives().writerQueue());
  expectFreed(connection);
}

TEST_F(ReservationTest, OfflineBurnIsAnsweredAtOnceAndThenSilent) {
  FakeConnection connection;
  connection.getOptions().burnOffline = 1;
  reserve(connection);
  waitForCD(connection);
  // Compares all recorded lines, not one kind: nothing may follow the OK, so the hints "writer
  // reserved" and "CD detected" must be absent.
  EXPECT_EQ((Lines{"INFO Please insert a CD-R(W)!", "OK burning offline"}), connection.lines);
  EXPECT_TRUE(connection.isOffline());
  releaseWriter(connection);
}

TEST_F(ReservationTest, CancelAndTimeoutCloseTheTray) {
  struct Case {
    const char* name;
    bool input;
    const char* error;
  };
  for (const Case& c : {Case{"cancel", true, "reservation cancelled"}, Case{"timeout", false, "reservation timeout"}}) {
    // Opened anew in each round, because the round before ended with a closed tray and the check
    // for "closed" would otherwise prove nothing.
    ASSERT_EQ(0, emulator({"open", "0"})) << c.name;
    FakeConnection connection;
    if (c.input) connection.input = [] { return true; };
    // One second is enough for the time-out; in the cancel case the input is there from the start.
    setReservationSecondsForTesting(1);
    reserve(connection);
    EXPECT_EQ(c.error, errorOf([&] { waitForCD(connection); })) << c.name;
    EXPECT_EQ("closed", trayOf(0)) << c.name;
    // No "CD detected" may follow when the wait ends with an error.
    EXPECT_EQ((Lines{"writer reserved"}), connection.tagged("HINT")) << c.name;
    releaseWriter(connection);
    leaveQueue(connection, connection.drives().writerQueue());
    expectFreed(connection);
  }
}

TEST_F(ReservationTest, DiscCheckFollowsTheDrive) {
  FakeConnection connection;
  connection.writerIndex = 0;
  // noDisc answers false when a usable medium is in the drive. Its second argument tells whether
  // it may open the tray.
  EXPECT_FALSE(noDisc(connection, true));
  // Becoming ready for three answers, then ready.
  ASSERT_EQ(0, emulator({"fault", "0", "becomingready=3"}));
  EXPECT_FALSE(noDisc(connection, true));
  // Becoming ready for ever: given up after 20 checks.
  ASSERT_EQ(0, emulator({"fault", "0", "becomingready"}));
  EXPECT_TRUE(noDisc(connection, true));
  ASSERT_EQ(0, emulator({"fault", "0", "clear"}));
  // No medium, tray closed: the second check opens the tray, unless
  // ejecting is not allowed.
  ASSERT_EQ(0, emulator({"fault", "0", "nomedium"}));
  // The call that may not eject comes first: the one after it leaves the tray open, and "closed"
  // could no longer be checked.
  EXPECT_TRUE(noDisc(connection, false));
  EXPECT_EQ("closed", trayOf(0));
  EXPECT_TRUE(noDisc(connection, true));
  EXPECT_EQ("open", trayOf(0));
}

// Each query fills its own part of the connection's DiscInfo. The emulator starts with a blank
// medium that cannot be erased, so the session numbers are 0 and 0, and the client is told them as
// "msinfo 0 0".
TEST_F(ReservationTest, MediumQueries) {
  FakeConnection connection;
  connection.writerIndex = 0;
  readATIP(connection);
  EXPECT_EQ(0, connection.getDiscInfo().erasable);
  EXPECT_EQ(3, connection.getDiscInfo().manufacturerIndex);
  readTOC(connection);
  EXPECT_EQ(1, connection.getDiscInfo().isBlank);
  readMultiSessionInfo(connection);
  EXPECT_EQ(0, connection.getDiscInfo().msinfoStart);
  EXPECT_EQ(0, connection.getDiscInfo().msinfoNext);
  EXPECT_EQ((Lines{"msinfo 0 0"}), connection.tagged("HINT"));

  ASSERT_EQ(0, emulator({"eject", "0"}));
  ASSERT_EQ(0, emulator({"insert", "0", "cd-rw"}));
  // Read again after the change of medium: erasable must go from 0 to 1, so the value from the
  // first medium is not kept.
  readATIP(connection);
  EXPECT_EQ(1, connection.getDiscInfo().erasable);
}

}  // namespace
}  // namespace vel::test
