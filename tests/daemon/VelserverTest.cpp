#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/LogSettings.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/ServerSocket.h"
#include "daemon/Velserver.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

using test::connectTo;
using test::freePort;
using test::readAvailable;
using test::readFile;
using test::sendAll;

// Runs connection threads in this process with the log in a file of a
// temporary directory, so each test can read what the thread logged.
class VelserverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logDir_ = new test::TempDir();
    test::useLogDir(logDir_->path().c_str());
    test::setLogDebug("threads");
    test::setLogLevel(4);
    logger.open(false);
    Velserver::setFirstBytesWaitForTesting(300);
  }
  static void TearDownTestSuite() {
    Velserver::setFirstBytesWaitForTesting(Velserver::kFirstBytesWaitMs);
  }

  static std::string log() { return readFile(*logDir_ / "log"); }

  static test::TempDir* logDir_;
};

test::TempDir* VelserverTest::logDir_ = nullptr;

TEST_F(VelserverTest, WhoSpeaksFirstChoosesTheProtocol) {
  const char* http = "HTTPServer::run() start";
  const char* session = "Server::Server started";
  struct Case {
    const char* name;
    const char* send;  // null: stay silent; "": close the sending side
    const char* served;
    const char* answer;  // how the answer starts; "" for none
  } cases[] = {
      {"browser", "GET / HTTP/1.0\r\n\r\n", http, "HTTP/1.0 "},
      {"one binary byte", "\xff\r\n", http, "HTTP/1.0 501 Not Implemented\r\n"},
      {"peer closes while waiting", "", http, ""},
      {"silent client", nullptr, session, "INFO "},
  };
  int port = freePort();
  ServerSocket server(port);
  for (const Case& c : cases) {
    // A line of its own between cases, so the repeat folding of the log
    // does not swallow a line of the next case.
    logger.log(1, String::empty + "case " + c.name);
    size_t before = log().size();
    int peer = connectTo(port);
    ASSERT_GE(peer, 0);
    Velserver* thread = new Velserver(server.accept());
    if (c.send != nullptr && *c.send != '\0') sendAll(peer, c.send);
    if (c.send != nullptr && *c.send == '\0') shutdown(peer, SHUT_WR);
    std::thread runner([thread] {
      thread->run();
      delete thread;
    });
    // Until the server closes; the silent client's session stays open, so
    // there until its greeting has begun. (A second of silence, as before,
    // was too short on a loaded machine for the 300 ms wait and a page.)
    std::string received;
    bool closed = false;
    test::waitUntil(
        [&] {
          received += readAvailable(peer, 100, &closed);
          return closed || (c.send == nullptr && received.size() >= strlen(c.answer));
        },
        test::kServerWaitMs);
    close(peer);
    runner.join();

    EXPECT_EQ(received.substr(0, strlen(c.answer)), c.answer) << c.name << " received: " << received;
    if (*c.answer == '\0') {
      EXPECT_EQ(received, "") << c.name;
    }
    std::string lines = log().substr(before);
    size_t served = lines.find(c.served);
    EXPECT_NE(std::string::npos, served) << c.name << " logged:\n" << lines;
    EXPECT_NE(std::string::npos, lines.find("L* terminated", served)) << c.name << ":\n" << lines;
  }
  close(server.getDescriptor());
}

TEST_F(VelserverTest, AnExceptionEndsOnlyTheConnectionAndIsLogged) {
  int port = freePort();
  ServerSocket server(port);
  logger.log(1, "case exception");
  size_t before = log().size();
  int peer = connectTo(port);
  ASSERT_GE(peer, 0);
  Velserver* thread = new Velserver(server.accept());
  // Closing at once gives the HTTP side no request at all, which it
  // reports by throwing.
  close(peer);
  thread->run();
  delete thread;
  std::string lines = log().substr(before);
  size_t logged = lines.find(" L1 Exception: ");
  EXPECT_NE(std::string::npos, logged) << lines;
  EXPECT_NE(std::string::npos, lines.find("L* terminated", logged)) << lines;
  close(server.getDescriptor());
}

}  // namespace
}  // namespace vel
