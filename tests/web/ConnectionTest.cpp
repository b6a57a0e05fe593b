// The connections of the real Velserver binary over loopback: pages that
// follow their files on disk while they are kept in memory, template words
// in user data, persistent HTTP/1.1 connections beside the HTTP/1.0 ones,
// and the bound on connections not yet told apart or served as HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "web/ContentCache.h"
#include "web/WebServerFixture.h"

namespace vel::test {
namespace {

// Rewrites a file and sets its modification time ahead by `seconds` (back
// when negative), so a change is seen whatever the clock of the file
// system.
void rewrite(const std::string& path, const std::string& text, int seconds) {
  writeFile(path, text);
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One answer read from a connection that may stay open: the head, and as
// many body bytes as its Content-Length says. Empty when the connection
// ends or nothing comes for a minute.
struct Answer {
  std::string head;
  std::string body;
};

class Connection {
 public:
  explicit Connection(int port) : descriptor_(connectTo(port)) {}
  ~Connection() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  bool send(const std::string& text) { return sendAll(descriptor_, text); }
  Answer answer(bool headOnly = false) {
    Answer result;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return result;
    }
    result.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    size_t length = 0;
    size_t at = result.head.find("Content-Length: ");
    if (at != std::string::npos && !headOnly) length = std::stoul(result.head.substr(at + 16));
    while (buffer_.size() < length) {
      if (!more()) return Answer();
    }
    result.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return result;
  }
  // True once the server has closed its side (within a minute).
  bool closedByServer() {
    bool closed = false;
    buffer_ += readAvailable(descriptor_, kServerWaitMs, &closed);
    return closed;
  }
  int descriptor() const { return descriptor_; }

 private:
  // What the server sends next (waiting up to a minute); false when it closes.
  bool more() {
    struct pollfd entry = {descriptor_, POLLIN, 0};
    if (poll(&entry, 1, kServerWaitMs) <= 0) return false;
    char piece[65536];
    ssize_t n = read(descriptor_, piece, sizeof piece);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }

  int descriptor_;
  std::string buffer_;
};

TEST(Pages, FollowTheirFilesOnDiskFromTheNextRequest) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  std::string etc = server.dir() / "etc";
  const struct {
    const char* file;
    const char* text;
    const char* uri;
    const char* headers;
    const char* shown;
  } cases[] = {
      {"status.html", "<html><head></head><body>first template</body></html>", "/status.html", "",
       "first template"},
      {"status.html", "<html><head></head><body>second template</body></html>", "/status.html", "",
       "second template"},
      {"footer", "<p>new footer</p></body>", "/status.html", "", "new footer"},
      {"messages", "Status = Zustand der Dinge\n", "/about.html", "", ""},
      {"status.html", "<html><body><i18n>Status</i18n> @PRODUCT@</body></html>", "/status.html", "",
       "Zustand der Dinge Velserver"},
      // A language variant that appears is used from the next request on.
      {"status_de.html", "<html><body>deutsche Vorlage</body></html>", "/status.html",
       "Accept-Language: de\r\n", "deutsche Vorlage"},
  };
  int step = 0;
  for (const auto& c : cases) {
    // Each page is asked for once before its file changes, so the old
    // text is the one in memory.
    std::string before = bodyOf(get(server.port(), c.uri, c.headers));
    rewrite(etc + "/" + c.file, c.text, 10 * ++step);
    if (c.shown[0] == '\0') continue;
    std::string after = bodyOf(get(server.port(), c.uri, c.headers));
    EXPECT_TRUE(contains(after, c.shown)) << c.file << ": " << after;
    EXPECT_NE(before, after) << c.file;
  }
  // A shared part that goes away fails the page, as before.
  ASSERT_EQ(unlink((etc + "/footer").c_str()), 0);
  EXPECT_EQ(statusLine(get(server.port(), "/status.html")), "HTTP/1.0 404 Not Found");
}

// The number in the status page's row that starts with `label`.
std::string rowNumber(const std::string& page, const std::string& label) {
  std::string cells = label + "</td><td bgcolor=\"#f6f7f9\">";
  size_t at = page.find(cells);
  if (at == std::string::npos) return "";
  at += cells.size();
  return page.substr(at, page.find('<', at) - at);
}

// Waits (10 s at most) until every file of `folder` was last changed
// kSettleSeconds or more ago: the server keeps what it read of such files
// until they change, and only then keeps the pages filled from them.
bool settled(const std::string& folder) {
  return waitUntil(
      [&folder] {
        time_t now = time(nullptr);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
          struct stat info;
          if (stat(entry.path().c_str(), &info) != 0) continue;
          time_t last = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec);
          if (now - last < ContentCache::kSettleSeconds + 1) return false;
        }
        return true;
      },
      test::kServerWaitMs);
}

// One connection is served by one thread, which keeps the pages it filled:
// a change of the status or of the files shows on the connection's next
// request all the same, and the counters go on counting.
TEST(Pages, AKeptConnectionSeesEveryChangeOnItsNextRequest) {
  TempDir emulator;
  ServerProcess server(emulatedSetup(emulator.path()));
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  std::string etc = server.dir() / "etc";
  Connection connection(server.port());
  ASSERT_GE(connection.descriptor(), 0);
  auto page = [&connection] {
    EXPECT_TRUE(connection.send("GET /status.html HTTP/1.1\r\nHost: a\r\n\r\n"));
    return connection.answer().body;
  };
  ASSERT_TRUE(settled(etc));
  EXPECT_TRUE(contains(page(), "Page views: 1</p>"));
  std::string kept = page();
  EXPECT_TRUE(contains(kept, "Page views: 2</p>")) << kept;
  EXPECT_EQ(rowNumber(kept, "Connections"), "0") << kept;
  // A command connection that is open now is counted on the next view.
  int session = connectTo(server.port());
  ASSERT_GE(session, 0);
  ASSERT_TRUE(sendAll(session, "VelP\r\n"));
  struct pollfd greeting = {session, POLLIN, 0};
  EXPECT_EQ(poll(&greeting, 1, 10000), 1);
  std::string counted = page();
  EXPECT_EQ(rowNumber(counted, "Connections"), "1") << counted;
  close(session);
  // A translation rewritten in place, then a shared part replaced by
  // renaming a new file over it, while the page filled from them is kept
  // (the times set back: only the change counts).
  rewrite(etc + "/messages", "Status of the server = Changed heading\n" + readFile(etc + "/messages"), -60);
  std::string translated = page();
  EXPECT_TRUE(contains(translated, "Changed heading")) << translated;
  ASSERT_TRUE(settled(etc));
  EXPECT_TRUE(contains(page(), "Changed heading"));
  rewrite(etc + "/footer.new", "<p>another footer</p></body>", -60);
  ASSERT_EQ(rename((etc + "/footer.new").c_str(), (etc + "/footer").c_str()), 0);
  std::string footed = page();
  EXPECT_TRUE(contains(footed, "another footer")) << footed;
  EXPECT_TRUE(contains(footed, "Changed heading")) << footed;
  EXPECT_TRUE(contains(footed, "Page views: 6</p>")) << footed;
}

// A user name holding template words is shown as it is: what is filled in
// is never searched for words again.
TEST(Pages, TemplateWordsInAUserNameStayAsTheyAre) {
  TempDir emulator;
  ServerProcess server(emulatedSetup(emulator.path()));
  writeFile(server.dir() / "log/sessions",
            "20261231 10:00:00 @SERVER@|@PORT@|@PRODUCT@|@VERSION@ 00:00:10 00:00:02 1048576 S OK\n");
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  std::string page = bodyOf(get(server.port(), "/status.html", "Host: elsewhere\r\n"));
  EXPECT_TRUE(contains(page, ">@SERVER@|@PORT@|@PRODUCT@|@VERSION@</td>")) << page;
  // The page's own words are filled as always.
  EXPECT_TRUE(contains(page, "Velclient -H elsewhere -P " + std::to_string(server.port()) + " status"))
      << page;
}

TEST(KeepAlive, HTTP11ConnectionsStayForTheNextRequest) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  Connection connection(server.port());
  ASSERT_GE(connection.descriptor(), 0);
  const struct {
    const char* request;
    bool headOnly;
    const char* statusLine;
  } kept[] = {
      {"GET /status.html HTTP/1.1\r\nHost: a\r\n\r\n", false, "HTTP/1.1 200 OK"},
      {"HEAD /about.html HTTP/1.1\r\nHost: a\r\n\r\n", true, "HTTP/1.1 200 OK"},
      {"GET /nothing-here.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 404 Not Found"},
      {"GET /accounts HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found"},
      {"GET /metrics HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK"},
      {"HEAD /status.json HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : kept) {
    ASSERT_TRUE(connection.send(c.request));
    Answer answer = connection.answer(c.headOnly);
    EXPECT_EQ(statusLine(answer.head), c.statusLine) << c.request;
    EXPECT_TRUE(contains(answer.head, "\r\nConnection: keep-alive\r\nContent-Length: ")) << answer.head;
  }
  // Two requests in one piece get two answers in order.
  ASSERT_TRUE(connection.send("GET /about.html HTTP/1.1\r\n\r\nGET /status.html HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(contains(connection.answer().body, "Velserver 2.5.2</h2>"));
  EXPECT_TRUE(contains(connection.answer().body, "Status of the server"));
  // "Connection: close" gets today's answer and the end of the connection.
  ASSERT_TRUE(connection.send("GET /status.html HTTP/1.1\r\nConnection: close\r\n\r\n"));
  Answer last = connection.answer();
  EXPECT_EQ(statusLine(last.head), "HTTP/1.0 200 OK");
  EXPECT_TRUE(contains(last.head, "\r\nConnection: close\r\n")) << last.head;
  EXPECT_TRUE(connection.closedByServer());
  // The header's name and value in any case, with or without the blank,
  // and "close" among other words.
  for (const char* header : {"connection:Close", "CONNECTION: keep-alive, close"}) {
    Connection other(server.port());
    ASSERT_TRUE(other.send(std::string("GET /status.html HTTP/1.1\r\n") + header + "\r\n\r\n"));
    EXPECT_TRUE(contains(other.answer().head, "\r\nConnection: close\r\n")) << header;
    EXPECT_TRUE(other.closedByServer()) << header;
  }
}

TEST(KeepAlive, HTTP10AndTheRequestBoundCloseTheConnection) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  // HTTP/1.0, with or without "Connection: keep-alive": exactly as before.
  for (const char* request :
       {"GET /about.html HTTP/1.0\r\n\r\n", "GET /about.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
    Connection connection(server.port());
    ASSERT_TRUE(connection.send(request));
    Answer answer = connection.answer();
    EXPECT_TRUE(
        answer.head.rfind(
            "HTTP/1.0 200 OK\r\nServer: Velserver/2.5.2\r\nConnection: close\r\nContent-Length: ", 0) == 0)
        << answer.head;
    EXPECT_TRUE(connection.closedByServer()) << request;
  }
  Connection connection(server.port());
  std::string last;
  for (int i = 1; i <= 100; i++) {
    ASSERT_TRUE(connection.send("GET /about.html HTTP/1.1\r\n\r\n"));
    last = connection.answer().head;
    if (i < 100) {
      ASSERT_EQ(statusLine(last), "HTTP/1.1 200 OK") << i;
    }
  }
  EXPECT_EQ(statusLine(last), "HTTP/1.0 200 OK");
  EXPECT_TRUE(connection.closedByServer());
}

// 1,000 connections that say nothing hold no more threads than the bound
// allows; the server serves a browser and a command client meanwhile, and
// a command session opened before goes on.
TEST(ConnectionBound, SilentConnectionsDoNotHoldAThreadEach) {
  constexpr int kBound = 40;
  constexpr int kSilent = 1000;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kSilent + 100) GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  TempDir emulator;
  ServerSetup setup = emulatedSetup(emulator.path());
  setup.extraConfig += "maxHTTPConnections = " + std::to_string(kBound) + "\n";
  ServerProcess server(setup);
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  Connection session(server.port());
  ASSERT_TRUE(session.send("VelP\n"));
  bool ignored = false;
  ASSERT_TRUE(
      waitUntil([&] { return contains(readAvailable(session.descriptor(), 100, &ignored), "OK connected"); },
                kServerWaitMs));
  ASSERT_EQ(statusLine(get(server.port(), "/status.html")), "HTTP/1.0 200 OK");
  int threadsBefore = threadsOf(server.pid());

  std::vector<int> silent;
  for (int i = 0; i < kSilent; i++) {
    int descriptor = connectTo(server.port());
    ASSERT_GE(descriptor, 0) << i;
    silent.push_back(descriptor);
  }
  // All but the newest kBound are closed by the server, at once or to
  // make room.
  int ended = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (int& descriptor : silent) {
          if (descriptor < 0) continue;
          bool closed = false;
          readAvailable(descriptor, 0, &closed);
          if (closed) {
            close(descriptor);
            descriptor = -1;
            ended++;
          }
        }
        return ended >= kSilent - kBound;
      },
      test::kServerWaitMs))
      << ended << " of " << kSilent << " closed";
  // Threads of closed connections wait in the pool (64 at most).
  EXPECT_TRUE(
      waitUntil([&] { return threadsOf(server.pid()) <= threadsBefore + kBound + 64; }, kServerWaitMs))
      << threadsOf(server.pid()) << " threads, " << threadsBefore << " before";
  EXPECT_EQ(statusLine(get(server.port(), "/status.html")), "HTTP/1.0 200 OK");
  Connection late(server.port());
  ASSERT_TRUE(late.send("VelP\n"));
  EXPECT_TRUE(
      waitUntil([&] { return contains(readAvailable(late.descriptor(), 100, &ignored), "OK connected"); },
                kServerWaitMs));
  ASSERT_TRUE(session.send("noop\n"));
  EXPECT_TRUE(waitUntil([&] { return contains(readAvailable(session.descriptor(), 100, &ignored), "OK "); },
                        kServerWaitMs));
  for (int descriptor : silent) {
    if (descriptor >= 0) close(descriptor);
  }
  EXPECT_TRUE(contains(server.output(), "connection closed to make room for a newer one")) << server.output();
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace vel::test
