// The session slots as clients of the real Velserver binary see them.
#include "protocol/CommandClient.h"

namespace vel::test {
namespace {

TEST(SpoolServer, ThirdClientWaitsWithItsRankAndCanCancel) {
  ProtocolServer server("maxOpenSessions = 2\n");
  ASSERT_TRUE(server.ready()) << server.log();
  CommandClient one(server.port()), two(server.port()), three(server.port()),
      four(server.port());
  for (CommandClient* client : {&one, &two, &three, &four}) {
    ASSERT_EQ(client->open().back(), "OK connected");
  }
  EXPECT_EQ(one.command("newSession first"), Lines{"OK "});
  EXPECT_EQ(two.command("newSession second"), Lines{"OK "});
  three.send("newSession third\n");
  EXPECT_EQ(three.readLine(), "HINT rank 1");
  four.send("newSession fourth\n");
  EXPECT_EQ(four.readLine(), "HINT rank 2");
  four.send("stop\n");
  EXPECT_EQ(four.readLine(), "ERR Waiting for session cancelled.");
  // The line that cancelled is read as the next command.
  EXPECT_EQ(four.readLine(), "ERR unknown command");
  EXPECT_EQ(three.readLine(1500), "<timeout>");
  // The cancelled client left the queue: one session closing lets the
  // third in, whose upload then lands in its own session.
  EXPECT_EQ(one.command("closeSession"), Lines{"OK "});
  EXPECT_EQ(three.readLine(), "OK ");
  EXPECT_EQ(three.last("putFile a.txt 5 644 1000000000", "hello"), "OK file stored");
  EXPECT_EQ(three.last("noop"), "OK ");
}

}  // namespace
}  // namespace vel::test
