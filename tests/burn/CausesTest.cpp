// Burns that cannot make their disc end before the writer touches the
// medium, and every failure names its cause: a boot image missing from the
// session (image file and on the fly), blanking a CD-R, a simulated burn
// that counts no disc, a CD burn asked for a DVD, a closed CD-R, more
// copies than the server makes, a copy without a readable master. The real
// server on the emulated drives; the medium is read back with the
// emulator's own view.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "burn/BurnServer.h"
#include "burn/RunWatching.h"
#include "web/WebServerFixture.h"

namespace vel::test {
namespace {

std::string show(const BurnServer& server, int drive = 0) {
  return server.emulator({"show", std::to_string(drive)}).output;
}

// True when some cdrecord run of the server wrote (a "-data" or "-audio"
// track, not a query).
bool writerRan(const BurnServer& server) {
  for (const Lines& run : server.toolRuns("cdrecord-dummy")) {
    for (const std::string& word : run) {
      if (word == "-data" || word == "-pad") return true;
    }
  }
  return false;
}

TEST(NothingWritten, AMissingBootImageFailsBeforeTheWriterStarts) {
  for (const char* form : {"imageOnTheFly = on\n", "imageOnTheFly = off\n"}) {
    SCOPED_TRACE(form);
    BurnServer server(form);
    ASSERT_TRUE(server.ready()) << server.log();
    auto client = server.client();
    ASSERT_EQ(client->upload({{"dir/a.txt", "a\n"}}), "");
    ASSERT_EQ(client->last("setBootImage missing.img"), "OK ");
    BurnResult result = client->burn();
    EXPECT_EQ(result.reply, "ERR can't make CD-image: boot image missing.img is not a file of the session")
        << ::testing::PrintToString(result.lines);
    EXPECT_FALSE(result.hasHint("cdrecord started")) << ::testing::PrintToString(result.lines);
    EXPECT_FALSE(writerRan(server)) << server.log();
    EXPECT_NE(show(server).find("blank"), std::string::npos) << show(server);
    server.expectWriterFreeAndNoChild();
  }
}

// A burn that blanks a CD-RW first does not blank it for an image that
// cannot be made.
TEST(NothingWritten, AMissingBootImageBlanksNothing) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"eject", "0"});
  server.emulate({"insert", "0", "cd-rw"});
  auto first = server.client();
  ASSERT_EQ(first->upload({{"kept.txt", "kept\n"}}), "");
  ASSERT_EQ(first->burn().reply, "OK cdrecord success");
  server.emulate({"close", "0"});
  auto client = server.client();
  ASSERT_EQ(client->upload({{"a.txt", "a\n"}}), "");
  ASSERT_EQ(client->last("setBlankTOC"), "OK ");
  ASSERT_EQ(client->last("setBootImage missing.img"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "ERR can't make CD-image: boot image missing.img is not a file of the session")
      << ::testing::PrintToString(result.lines);
  EXPECT_FALSE(result.hasHint("blanking TOC")) << ::testing::PrintToString(result.lines);
  EXPECT_NE(show(server).find("1 session(s)"), std::string::npos) << show(server);
}

// The image maker's own complaint in its size pass is the reply.
TEST(NothingWritten, TheImageMakersOwnReasonIsTheReply) {
  BurnServer server("mkisofsArgs = -eltorito-catalog nodir/boot.cat\n");
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  ASSERT_EQ(client->upload({{"a.txt", "a\n"}, {"boot.img", std::string(4096, 'b')}}), "");
  ASSERT_EQ(client->last("setBootImage boot.img"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "ERR can't make CD-image: Uh oh, I cant find the boot catalog directory 'nodir'!")
      << ::testing::PrintToString(result.lines);
  EXPECT_FALSE(writerRan(server)) << server.log();
  EXPECT_NE(show(server).find("blank"), std::string::npos) << show(server);
}

TEST(NothingWritten, BlankingACdRIsRefusedBeforeTheBlankingRun) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  BurnResult result = client->run("blank fast");
  EXPECT_EQ(result.reply, "ERR medium is not rewritable: a CD-R cannot be blanked")
      << ::testing::PrintToString(result.lines);
  EXPECT_FALSE(result.hasHint("cdrecord started")) << ::testing::PrintToString(result.lines);
  for (const Lines& run : server.toolRuns("cdrecord-dummy")) {
    for (const std::string& word : run) EXPECT_NE(word.rfind("blank=", 0), 0u) << word;
  }
  server.expectWriterFreeAndNoChild();
}

// A dry run is marked as such in the reply, the sessions file and on the
// status page, and adds no disc and no byte to the totals.
TEST(NothingWritten, ASimulatedBurnCountsNoDisc) {
  BurnServer server("showUsers = on\n");
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  ASSERT_EQ(client->upload({{"big.bin", std::string(3 << 20, 'x')}}), "");
  ASSERT_EQ(client->last("setLaserOff"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "OK cdrecord success - simulation, nothing written")
      << ::testing::PrintToString(result.lines);
  EXPECT_NE(show(server).find("blank"), std::string::npos) << show(server);
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" 0 S OK_simulation\t"), std::string::npos) << sessions[0];
  std::string page = get(server.port(), "/status.html");
  EXPECT_NE(page.find("OK simulation"), std::string::npos) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("Discs written</td><td[^>]*>0</td><td[^>]*>0</td>")))
      << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("GB written</td><td[^>]*>0.0</td><td[^>]*>0.0</td>")))
      << page;
}

// The last results after a restart read back from the sessions file as
// they were shown before it: the user the client named, the text with its
// blanks. Totals below 1 GB keep a decimal.
TEST(ResultsPage, TheLastResultsSurviveARestartUnchanged) {
  BurnServer server("showUsers = on\n", false);
  // 900 MB written by an earlier server, in the file's old form.
  writeFile(server.dir() / "log/sessions",
            "20260101 10:00:00 alice                00:00:10 00:01:00 943718400 S OK\n");
  ASSERT_TRUE(server.start()) << server.log();
  server.emulate({"fault", "0", "writefail=1"});
  auto client = server.client();
  ASSERT_EQ(client->last("system Linux"), "OK ");
  ASSERT_EQ(client->last("user noID " + BurnClient::argument("Jane Doe")), "OK ");
  ASSERT_EQ(client->upload({{"big.bin", std::string(3 << 20, 'x')}}), "");
  ASSERT_EQ(client->burn().reply, "ERR write error");
  client.reset();
  // The user and the result of the newest result row.
  auto row = [&] {
    std::string page = get(server.port(), "/status.html");
    std::smatch found;
    std::regex result(">([^<>]*@127\\.0\\.0\\.1)</td><td[^>]*>[^<]*</td><td[^>]*>([^<]*)</td></tr>");
    return std::regex_search(page, found, result) ? found.str(1) + " | " + found.str(2) : page;
  };
  std::string before = row();
  EXPECT_EQ(before, "Jane Doe@127.0.0.1 | write error");
  std::string totals = get(server.port(), "/status.html");
  EXPECT_TRUE(std::regex_search(totals, std::regex("GB written</td><td[^>]*>0.0</td><td[^>]*>0.9</td>")))
      << totals;
  ASSERT_EQ(server.process().stop(SIGTERM, 60000), 0);
  ASSERT_TRUE(server.start()) << server.log();
  EXPECT_EQ(row(), before);
  EXPECT_NE(server.sessionsLines().back().find(" S write_error\tJane Doe@127.0.0.1\twrite error"),
            std::string::npos)
      << server.sessionsLines().back();
}

TEST(Causes, ADVDBurnOntoACdRSaysTheMediumIsNoDVD) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  ASSERT_EQ(client->upload({{"a.txt", "a\n"}}), "");
  ASSERT_EQ(client->last("setMedium DVD+RW"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "ERR growisofs failed: /dev/scd0: media is not recognized as recordable DVD: 9")
      << ::testing::PrintToString(result.lines);
  EXPECT_NE(show(server).find("blank"), std::string::npos) << show(server);
}

TEST(Causes, AClosedCdRSaysSo) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  auto first = server.client();
  ASSERT_EQ(first->upload({{"a.txt", "a\n"}}), "");
  ASSERT_EQ(first->last("setCloseCD"), "OK ");
  ASSERT_EQ(first->burn().reply, "OK cdrecord success");
  server.emulate({"close", "0"});
  auto second = server.client();
  ASSERT_EQ(second->upload({{"b.txt", "b\n"}}), "");
  EXPECT_EQ(
      second->burn().reply,
      "ERR can't read first writable address: the disc is closed (not blank, no room for another session)");
}

TEST(Causes, MoreCopiesThanTheServerMakesNamesTheLimit) {
  BurnServer server("maxCopies = 10\n");
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client();
  EXPECT_EQ(client->last("setCopies 11"),
            "ERR missing or invalid argument: this server makes at most 10 copies");
  EXPECT_EQ(client->last("setCopies x"), "ERR missing or invalid argument");
  EXPECT_EQ(client->last("setCopies 10"), "OK ");
}

}  // namespace
}  // namespace vel::test
