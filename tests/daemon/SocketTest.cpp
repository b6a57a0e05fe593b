#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/Exception.h"
#include "core/ServerSocket.h"
#include "core/Socket.h"
#include "support/ServerFixture.h"
#include "support/ErrorOf.h"

namespace vel {
namespace {

using test::errorOf;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::connectTo;
using test::freePort;
using test::listenOn;
using test::readAvailable;
using test::sendAll;

class SocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ServerSocket::setBindRetries(ServerSocket::kBindAttempts, ServerSocket::kBindIntervalMs);
  }

  // A listening ServerSocket and one accepted connection to it.
  struct Connection {
    std::unique_ptr<ServerSocket> server;
    std::unique_ptr<Socket> accepted;
    int peer = -1;
    // The peer goes first because destroying the accepted socket waits for the other end to close;
    // in the reverse order a silent peer would stall the cleanup.
    ~Connection() {
      if (peer >= 0) close(peer);
      accepted.reset();
      if (server) close(server->getDescriptor());
    }
  };

  static void connect(Connection& c, int port) {
    c.server = std::make_unique<ServerSocket>(port);
    // This works without a second thread because the kernel completes the connection to a
    // listening socket before accept() is called.
    c.peer = connectTo(port);
    ASSERT_GE(c.peer, 0);
    c.accepted.reset(c.server->accept());
  }
};

TEST_F(SocketTest, BindGivesUpAfterTheLastAttemptOnABusyPort) {
  int port = freePort();
  int holder = listenOn(port);
  ASSERT_GE(holder, 0);
  ServerSocket::setBindRetries(3, 10);
  EXPECT_EQ("cannot bind socket to port " + std::to_string(port), errorOf([&] { ServerSocket socket(port); }));
  close(holder);
}

TEST_F(SocketTest, BindRetriesUntilThePortIsReleased) {
  int port = freePort();
  int holder = listenOn(port);
  ASSERT_GE(holder, 0);
  // Up to 200 attempts 20 ms apart allow about 4 s, far more than the 200 ms for which the port
  // stays held.
  ServerSocket::setBindRetries(200, 20);
  std::thread release([holder] {
    std::this_thread::sleep_for(200ms);
    close(holder);
  });
  Connection c;
  connect(c, port);
  release.join();
  EXPECT_EQ("127.0.0.1", std::string(c.accepted->getPeerName().c_str()));
}

TEST_F(SocketTest, RestartBindsAtOnceWhileOldConnectionsAreInTimeWait) {
  int port = freePort();
  {
    Connection c;
    connect(c, port);
    // The server side closes first, so its end of the connection stays in
    // TIME_WAIT.
    std::thread closer([&] { c.accepted.reset(); });
    bool closed = false;
    readAvailable(c.peer, 5000, &closed);
    EXPECT_TRUE(closed);
    close(c.peer);
    // Marks the descriptor as closed, so that ~Connection does not close a number that may have
    // been reused.
    c.peer = -1;
    closer.join();
  }
  // With a single attempt, no retry can hide a port still blocked by TIME_WAIT.
  ServerSocket::setBindRetries(1, 0);
  Connection again;
  connect(again, port);
}

TEST_F(SocketTest, ClosingWaitsForThePeerAndReturnsAsSoonAsItCloses) {
  Connection c;
  connect(c, freePort());
  // Unread input: a plain close would answer it with a reset.
  ASSERT_TRUE(sendAll(c.peer, std::string(65536, 'q')));
  ASSERT_TRUE(sendAll(c.accepted->getDescriptor(), "reply\r\n"));
  // A drain that missed the peer's close would hold the close for two
  // minutes: far beyond the bound below, however loaded the machine.
  c.accepted->setDrainWait(120000);
  std::atomic<bool> done{false};
  std::thread closer([&] {
    c.accepted.reset();
    done = true;
  });
  std::string received;
  char piece[256];
  ssize_t n;
  while ((n = read(c.peer, piece, sizeof piece)) > 0) received.append(piece, n);
  EXPECT_EQ(0, n) << "the peer saw errno " << errno << " instead of the end of data";
  EXPECT_EQ("reply\r\n", received);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "closed without draining what the peer sends";
  Clock::time_point peerClosed = Clock::now();
  close(c.peer);
  c.peer = -1;
  closer.join();
  EXPECT_LT(Clock::now() - peerClosed, 30s);
}

TEST_F(SocketTest, PeerNameOfAResetConnectionIsUnknown) {
  Connection c;
  connect(c, freePort());
  struct linger reset = {1, 0};
  setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(c.peer);
  c.peer = -1;
  // The name is looked up once and kept, so only after the reset has
  // arrived (the accepted end then reports a hang-up).
  ASSERT_TRUE(test::waitUntil(
      [&] {
        pollfd entry = {c.accepted->getDescriptor(), POLLIN, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
      },
      test::kServerWaitMs));
  EXPECT_EQ("unknown", std::string(c.accepted->getPeerName().c_str()));
}

}  // namespace
}  // namespace vel
