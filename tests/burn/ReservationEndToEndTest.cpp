// Reservation and the emulated drive's faults end to end on the real
// server: a reservation that times out (no medium) or is cancelled, a
// client cancelling its wait for the writer, a drive that takes a while
// to become ready, and writes that fail (write error, high speed medium,
// reload). Each ends with the reply named for it, the tray closed where
// the reservation gave up, the writer free and no child left.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "burn/BurnServer.h"
#include "burn/RunWatching.h"

namespace vel::test {
namespace {

const Tree kFiles = {{"a.txt", "reserved\n"}, {"b.bin", std::string(300000, 'r')}};
// More than the 1 MB after which the write error fault strikes.
const Tree kLargeFiles = {{"a.txt", "large\n"}, {"c.bin", std::string(2 * 1024 * 1024, 'c')}};

bool trayClosed(BurnServer& server) {
  return server.emulator({"list"}).output.find("writer tray closed") != std::string::npos;
}

TEST(ReservationEndToEnd, NoMediumTimesOutAndClosesTheTray) {
  BurnServer server("", true, {{"VEL_RESERVATION_SECONDS", "3"}});
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"fault", "0", "nomedium"});
  auto client = server.client();
  ASSERT_EQ(client->upload(kFiles), "");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "ERR reservation timeout") << ::testing::PrintToString(result.lines);
  EXPECT_EQ(result.statusHints(), (Lines{"writer reserved"}));
  EXPECT_TRUE(trayClosed(server)) << server.emulator({"list"}).output;
  server.emulate({"fault", "0", "clear"});
  server.expectWriterFreeAndNoChild();
}

TEST(ReservationEndToEnd, InputCancelsTheReservation) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"eject", "0"});
  auto client = server.client();
  ASSERT_EQ(client->upload(kFiles), "");
  BurnResult result = runWatching(*client, "burnSession", [&](const std::string& line) {
    if (line == "HINT writer reserved") client->send("noop\n");
  });
  EXPECT_EQ(result.reply, "ERR reservation cancelled") << ::testing::PrintToString(result.lines);
  // The line that cancelled is then served as a command of its own.
  EXPECT_EQ(client->readLine(), "OK ");
  EXPECT_TRUE(trayClosed(server));
  server.emulate({"insert", "0", "cd-r"});
  server.expectWriterFreeAndNoChild();
}

TEST(ReservationEndToEnd, SecondClientIsToldItsRankAndMayCancel) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"eject", "0"});
  auto first = server.client("first");
  auto second = server.client("second");
  ASSERT_EQ(first->upload(kFiles), "");
  ASSERT_EQ(second->upload(kFiles), "");
  // The first holds the writer, waiting for a medium.
  first->send("burnSession\n");
  std::string line;
  while ((line = first->readLine()).rfind("HINT writer reserved", 0) != 0) ASSERT_NE(line.substr(0, 1), "<");
  BurnResult waiting = runWatching(*second, "burnSession", [&](const std::string& l) {
    if (l == "HINT rank 1") second->send("noop\n");
  });
  EXPECT_EQ(waiting.reply, "ERR waiting for writer cancelled") << ::testing::PrintToString(waiting.lines);
  EXPECT_EQ(waiting.hints, (Lines{"rank 1"}));
  EXPECT_EQ(second->readLine(), "OK ");
  // The first goes on once a medium is in.
  server.emulate({"insert", "0", "cd-r"});
  BurnResult burnt = first->collect();
  EXPECT_EQ(burnt.reply, "OK cdrecord success") << ::testing::PrintToString(burnt.lines) << server.log();
  server.expectWriterFreeAndNoChild();
}

TEST(ReservationEndToEnd, DriveBecomingReadyIsWaitedFor) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"fault", "0", "becomingready=3"});
  auto client = server.client();
  ASSERT_EQ(client->upload(kFiles), "");
  ASSERT_EQ(client->last("setRockRidge"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  std::string image = server.mediumImage(0);
  IsoReader::expectTree(image, kFiles);
  server.expectWriterFreeAndNoChild();
}

struct WriteFault {
  const char* name;
  const char* fault;
  const char* error;
};

class FailingWrite : public ::testing::TestWithParam<WriteFault> {};

TEST_P(FailingWrite, EndsWithTheDrivesError) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"fault", "0", GetParam().fault});
  auto client = server.client();
  ASSERT_EQ(client->upload(kLargeFiles), "");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, std::string("ERR ") + GetParam().error) << ::testing::PrintToString(result.lines);
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  std::string kind = std::string(" S ") + std::regex_replace(GetParam().error, std::regex(" "), "_");
  EXPECT_NE(sessions[0].find(kind), std::string::npos) << sessions[0];
  server.emulate({"fault", "0", "clear"});
  server.emulate({"eject", "0"});
  server.emulate({"insert", "0", "cd-r"});
  server.expectWriterFreeAndNoChild();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingWrite,
    ::testing::Values(WriteFault{"WriteError", "writefail=1", "write error"},
                      WriteFault{"HighSpeed", "highspeed", "Trying to use high speed medium on low speed writer."},
                      WriteFault{"Reload", "reload", "Hardware error. Try again!"}),
    [](const ::testing::TestParamInfo<WriteFault>& info) { return info.param.name; });

}  // namespace
}  // namespace vel::test
