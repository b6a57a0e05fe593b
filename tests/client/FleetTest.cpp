// The fleet choice: the rule on its own (a table of station answers), the
// real Velclient against real stations on the emulator (one busy, one
// down, one with a configuration error, one free) named with -H and with
// VELCLIENT_HOST, and `status --json`.
#include <gtest/gtest.h>

#include "ClientError.h"
#include "ClientFixture.h"
#include "Fleet.h"
#include "HttpFetch.h"
#include "StationStatus.h"

namespace vel::test {
namespace {

using client::StationStatus;

// The search is for the exact text without blanks, as the station writes it, and one reserved
// writer is enough for a match.
bool fetchIsReserved(int port) {
  return client::fetchPage("127.0.0.1", port, "/status.json", 2000).find("\"state\":\"reserved\"") !=
         std::string::npos;
}

TEST(Fleet, ChoosesAFreeWriterFirstThenTheShortestQueueInListOrder) {
  const std::optional<StationStatus> none;
  // This station has a free writer and an empty queue, so it would win if the configuration error
  // did not rule it out.
  const StationStatus broken{true, 1, 1, 0};
  const StationStatus noWriter{false, 0, 0, 0};
  const StationStatus free{false, 2, 1, 0};
  // No writer is free here, but one exists, so the station can be chosen to wait in its queue;
  // `noWriter` differs in having none at all.
  const StationStatus busy0{false, 1, 0, 0};
  const StationStatus busy2{false, 1, 0, 2};
  struct Case {
    std::vector<std::optional<StationStatus>> answers;
    int chosen;
  };
  // `chosen` is an index into the answers, or -1 if no station is usable. In the first row the
  // free writer at 2 beats the empty queue at 0. In the third, queues of 2, 0 and 2 give index 1.
  // Equal stations go to the earlier one, and a queue of 2 still beats a broken station.
  const Case cases[] = {
      {{busy0, none, free}, 2},
      {{free, free}, 0},
      {{busy2, busy0, busy2}, 1},
      {{busy2, busy2}, 0},
      {{broken, noWriter, none}, -1},
      {{broken, busy2}, 1},
      {{}, -1},
  };
  // The pointer difference prints the index of the failing row.
  for (const Case& c : cases) EXPECT_EQ(client::chooseStation(c.answers), c.chosen) << &c - cases;
}

TEST(Fleet, ReadsOnlyAStationsStatus) {
  struct Case {
    const char* json;
    bool read;
    int freeWriters;
    long long queue;
    bool configError;
  };
  // A configError that is null or absent counts as none, and a text counts as an error. A reserved
  // or writing writer is not free. Unknown keys are skipped whatever their value. Text that is cut
  // off, has something after the object or lacks one of the needed keys gives no status at all.
  const Case cases[] = {
      {R"({"configError":null,"writers":[{"state":"free"},{"state":"writing"}],"writerQueue":0})", true, 1, 0,
       false},
      {R"({"configError":"bad \"line\"\u003c","writers":[],"writerQueue":3})", true, 0, 3, true},
      {R"( {"writers" : [ {"state":"reserved","x":[1,-2.5e3,true,false,null]} ] , "writerQueue":2 } )", true,
       0, 2, false},
      {R"({"writers":[{"state":"free"}])", false, 0, 0, false},
      {R"({"writerQueue":1})", false, 0, 0, false},
      {R"({"writers":[]} x)", false, 0, 0, false},
      {R"({"writers":["a)", false, 0, 0, false},
      {"<html>", false, 0, 0, false},
      {"", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<StationStatus> status = client::readStationStatus(c.json);
    ASSERT_EQ(status.has_value(), c.read) << c.json;
    // An empty optional must not be dereferenced, and the row has no more to check.
    if (!status) continue;
    EXPECT_EQ(status->freeWriters, c.freeWriters) << c.json;
    EXPECT_EQ(status->writerQueue, c.queue) << c.json;
    EXPECT_EQ(status->configError, c.configError) << c.json;
  }
  // A hundred nested arrays are well-formed JSON but hold no status, so the answer must be empty.
  EXPECT_FALSE(client::readStationStatus(std::string(100, '[') + std::string(100, ']')).has_value());
  // An empty name between two commas is refused, and so is a port above 65535, in place of being
  // skipped or cut down.
  EXPECT_THROW(client::parseStations("a,,b", 1), client::ClientError);
  EXPECT_THROW(client::parseStations("a:70000", 1), client::ClientError);
  // The second argument is the port for stations that name none: "c" gets 7, while "b" keeps its
  // 12412.
  std::vector<client::Station> stations = client::parseStations("a,b:12412,c", 7);
  ASSERT_EQ(stations.size(), 3u);
  EXPECT_EQ(stations[1].host + ":" + std::to_string(stations[1].port), "b:12412");
  EXPECT_EQ(stations[2].port, 7);
}

TEST(Fleet, BurnsOnTheFreeStationOfABusyADownAndABrokenOne) {
  DemoServer busy;
  // "many" is not a number, which gives the configuration error; the server still starts and
  // answers, so the client has to learn of the error from its status.
  DemoServer broken("maxOpenSessions = many\n");
  DemoServer free;
  ASSERT_TRUE(busy.ready() && broken.ready() && free.ready()) << busy.log() << broken.log() << free.log();
  // The busy station's writer is reserved by a burn waiting for a medium.
  ASSERT_EQ(busy.velemu({"autoload", "0", "off"}), 0);
  ASSERT_EQ(busy.velemu({"eject", "0"}), 0);
  // `holder` lives until the end of the test, because the later checks, down to the one of status
  // --json, need the writer to stay reserved.
  CommandClient holder(busy.port());
  holder.open();
  ASSERT_EQ(holder.last("newSession"), "OK ");
  ASSERT_EQ(holder.last("putFile a.txt 2 644 1000000000", "a\n"), "OK file stored");
  // The command is sent without waiting for its answer, since the burn cannot finish without a
  // medium. The status page is polled instead, so the client starts only once the writer is really
  // taken.
  holder.send("burnSession\n");
  ASSERT_TRUE(waitUntil([&] { return fetchIsReserved(busy.port()); }, 30000));

  TempDir work;
  writeFile(work / "hello.txt", "hello\n");
  // The free station stands last, so taking the first station, or the first that answers, would
  // fail the test.
  std::string list = "127.0.0.1:" + std::to_string(busy.port()) + ",127.0.0.1:" + std::to_string(freePort()) +
                     ",127.0.0.1:" + std::to_string(broken.port()) +
                     ",127.0.0.1:" + std::to_string(free.port());
  std::string chosen = "using 127.0.0.1:" + std::to_string(free.port()) + " of 4 stations";
  struct Way {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  // The option and the environment variable must lead to the same choice, so both go through the
  // same checks.
  const Way ways[] = {
      {{kClientBinary, "-H", list, "-v", "burn", work / "hello.txt"}, {}},
      {{kClientBinary, "-v", "burn", work / "hello.txt"}, {{"VELCLIENT_HOST", list}}},
  };
  int disc = 1;
  for (const Way& way : ways) {
    int status = runProgram(way.words, way.environment, work / "out", work / "err", 120000);
    std::string out = readFile(work / "out");
    EXPECT_EQ(status, 0) << out << readFile(work / "err");
    EXPECT_NE(out.find(chosen), std::string::npos) << out;
    // The burn that holds the writer is not counted as waiting, hence 0.
    EXPECT_NE(out.find(":" + std::to_string(busy.port()) + ": no writer free, 0 waiting"), std::string::npos)
        << out;
    EXPECT_NE(out.find(":" + std::to_string(broken.port()) + ": configuration error"), std::string::npos)
        << out;
    // The counter moves on with each run, so the second run must produce a second disc and cannot
    // pass on the first one's image.
    EXPECT_TRUE(fileExists(free.disc(disc++) + "/disc.iso")) << out;
  }
  EXPECT_FALSE(fileExists(busy.disc(1)));

  // No station usable: status 3 and why.
  std::string unusable =
      "127.0.0.1:" + std::to_string(broken.port()) + ",127.0.0.1:" + std::to_string(freePort());
  // One station answers but is broken and the other is down; together they give the same status 3
  // as a failed connection.
  EXPECT_EQ(runProgram({kClientBinary, "-H", unusable, "burn", work / "hello.txt"}, {}, work / "out",
                       work / "err", 60000),
            3);
  EXPECT_NE(readFile(work / "err").find("no station can take the job"), std::string::npos)
      << readFile(work / "err");

  // status --json prints the station's /status.json.
  EXPECT_EQ(runProgram({kClientBinary, "-P", std::to_string(busy.port()), "status", "--json"}, {},
                       work / "out", work / "err", 30000),
            0);
  // The output goes through the client's own reader, which shows that a real station's page has
  // the keys the reader needs. No writer is free, as the burn above still holds it.
  std::optional<StationStatus> status = client::readStationStatus(readFile(work / "out"));
  ASSERT_TRUE(status.has_value()) << readFile(work / "out");
  EXPECT_EQ(status->freeWriters, 0);
  EXPECT_EQ(runProgram({kClientBinary, "-P", std::to_string(freePort()), "status", "--json"}, {},
                       work / "out", work / "err", 30000),
            3);
}

}  // namespace
}  // namespace vel::test
