// The HTTP side of the real Velserver binary over loopback: routing and the
// refusal rules for every spelling of a path, HEAD, the error pages, the
// access log, the switch to the command protocol, the German pages, the
// refresh interval, the default web content, bounded request heads, the
// status port, and a configuration error mended from the status page.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Version.h"
#include "web/BrowserSupport.h"
#include "web/WebServerFixture.h"

namespace vel::test {
namespace {

namespace fs = std::filesystem;

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    etc_ = server_->dir() / "etc";
    writeFile(etc_ + "/accounts", "secret account line\n");
    fs::create_directories(etc_ + "/Quillon/i18n");
    fs::create_directories(etc_ + "/export");
    fs::create_directories(etc_ + "/Quillon/4netscape");
    writeFile(etc_ + "/Quillon/index.html", "<html><body>client index</body></html>");
    writeFile(etc_ + "/export/x", "exported");
    // A file the refusal rules alone keep from the web: a refused row
    // whose file is missing would be 404 even without the rule.
    writeFile(etc_ + "/configX", "secret account line\n");
    writeFile(etc_ + "/picture.JPG", "jpeg bytes");
    writeFile(etc_ + "/Quillon/4netscape/swing.html", "<html><body>no runtime</body></html>");
    ASSERT_TRUE(server_->startAndWaitReady()) << server_->output() << server_->errors();
  }
  std::string log() { return server_->output(); }
  int port() { return server_->port(); }

  std::unique_ptr<ServerProcess> server_;
  std::string etc_;
};

TEST_F(WebServerTest, RoutesAndRefusalsHoldForEverySpellingOfAPath) {
  const struct {
    const char* uri;
    const char* statusLine;
    std::string bodyPart;
  } cases[] = {
      {"/", "HTTP/1.0 200 OK", "Status of the server"},
      {"/index.html", "HTTP/1.0 200 OK", "Status of the server"},
      {"//", "HTTP/1.0 200 OK", "Status of the server"},
      {"/config.html", "HTTP/1.0 200 OK", "portNo = "},
      {"/about.html", "HTTP/1.0 200 OK", std::string("Velserver ") + kProgramVersion + "</h2>"},
      {"/Quillon/", "HTTP/1.0 200 OK", "client index"},
      {"/Quillon", "HTTP/1.0 200 OK", "client index"},
      {"/Quillon/4netscape.html", "HTTP/1.0 200 OK", "no runtime"},
      {"/../config", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/accounts", "HTTP/1.0 404 Not Found", "Error 404"},
      {"//accounts", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/./accounts", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/Quillon/../accounts", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/export/x", "HTTP/1.0 404 Not Found", "Error 404"},
      {"//export/x", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/messages", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/.//messages_de", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/configX", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/config", "HTTP/1.0 404 Not Found", "Error 404"},
      {"//config", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/./config/", "HTTP/1.0 404 Not Found", "Error 404"},
      {"accounts", "HTTP/1.0 404 Not Found", "Error 404"},
      {"status.html", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/missing.html", "HTTP/1.0 404 Not Found", "Error 404"},
  };
  for (const auto& c : cases) {
    std::string answer = get(port(), c.uri);
    EXPECT_EQ(statusLine(answer), c.statusLine) << c.uri;
    EXPECT_TRUE(contains(bodyOf(answer), c.bodyPart)) << c.uri << ":\n" << answer;
    EXPECT_FALSE(contains(answer, "secret account line")) << c.uri;
    EXPECT_FALSE(contains(answer, "exported")) << c.uri;
  }
  std::string picture = get(port(), "/picture.JPG");
  EXPECT_TRUE(contains(picture, "\r\nContent-Type: application/octet-stream\r\n")) << picture;
  EXPECT_EQ(bodyOf(picture), "jpeg bytes");
}

TEST_F(WebServerTest, HeadErrorsAndTheAccessLog) {
  std::string full = get(port(), "/Quillon/index.html");
  std::string head = talk(port(), "HEAD /Quillon/index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head, full.substr(0, full.find("\r\n\r\n") + 4));
  std::string bytes = std::to_string(bodyOf(full).size());
  EXPECT_TRUE(
      waitUntil([&] { return contains(log(), "\"GET /Quillon/index.html HTTP/1.0\" 200 " + bytes + "\n"); },
                kServerWaitMs))
      << log();
  EXPECT_TRUE(waitUntil([&] { return contains(log(), "\"HEAD /Quillon/index.html HTTP/1.0\" 200 0\n"); },
                        kServerWaitMs))
      << log();
  EXPECT_TRUE(contains(log(), "127.0.0.1 - - [")) << log();

  // A refused HEAD gets the whole 404 page; a missing file writes no
  // access line.
  std::string refused = talk(port(), "HEAD /accounts HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusLine(refused), "HTTP/1.0 404 Not Found");
  EXPECT_TRUE(contains(bodyOf(refused), "<h1>Error 404: Not Found</h1>")) << refused;
  get(port(), "/nothing-here.txt");
  EXPECT_EQ(statusLine(talk(port(), "POST / HTTP/1.0\r\n\r\n")), "HTTP/1.0 501 Not Implemented");
  // The next answer is written after the earlier ones' log lines.
  get(port(), "/Quillon/");
  EXPECT_TRUE(waitUntil([&] { return contains(log(), "\"GET /Quillon/ HTTP/1.0\" 200"); }, kServerWaitMs))
      << log();
  EXPECT_FALSE(contains(log(), "\"GET /nothing-here.txt")) << log();
  EXPECT_FALSE(contains(log(), "\"HEAD /accounts")) << log();

  // Heads that are no HTTP get no answer and do not stop the server.
  EXPECT_EQ(talk(port(), "GET /\r\n\r\n"), "");
  EXPECT_EQ(talk(port(), "GET / HTTP/1.0\r\nNoColon\r\n\r\n"), "");
  EXPECT_EQ(statusLine(get(port(), "/")), "HTTP/1.0 200 OK");
}

TEST_F(WebServerTest, VelPInAnyCaseSwitchesToTheCommandProtocol) {
  for (const char* word : {"VelP", "velp"}) {
    int descriptor = connectTo(port());
    ASSERT_GE(descriptor, 0);
    sendAll(descriptor, std::string(word) + "\r\n");
    std::string greeting;
    EXPECT_TRUE(waitUntil(
        [&] {
          greeting += readAvailable(descriptor, 100);
          return contains(greeting, "\nERR ") || contains(greeting, "\nOK ");
        },
        test::kServerWaitMs))
        << word << ": " << greeting;
    EXPECT_EQ(greeting.rfind(std::string("INFO Velserver ") + kProgramVersion, 0), 0u) << greeting;
    close(descriptor);
  }
}

TEST_F(WebServerTest, PagesAreValidHtml) {
  for (const char* uri : {"/status.html", "/config.html", "/about.html", "/status.html?interval=10"}) {
    std::string page = bodyOf(get(port(), uri, "Host: localhost\r\n"));
    ASSERT_FALSE(page.empty()) << uri;
    EXPECT_EQ(htmlErrors(page), "") << uri;
  }
}

TEST_F(WebServerTest, GermanBrowsersGetTheGermanPages) {
  std::string german = get(port(), "/status.html", "Accept-Language: de-de,de;q=0.9,en;q=0.5\r\n");
  EXPECT_TRUE(contains(german, "<h1>Zustand des Servers</h1>")) << german;
  EXPECT_TRUE(contains(german, "<th>Gerät</th>")) << german;
  std::string config = get(port(), "/config.html", "Accept-Language: de\r\n");
  EXPECT_TRUE(contains(config, "<h1>Konfiguration des Servers</h1>")) << config;
  std::string english = get(port(), "/status.html", "Accept-Language: fr\r\n");
  EXPECT_TRUE(contains(english, "<h1>Status of the server</h1>")) << english;
}

TEST_F(WebServerTest, RefreshIntervalAndHostOnTheStatusPage) {
  std::string refreshing = get(port(), "/status.html?interval=30", "Host: myhost:1234\r\n");
  EXPECT_TRUE(contains(refreshing, "<meta http-equiv=\"Refresh\" content=\"30; url=http://myhost:" +
                                       std::to_string(port()) + "/status.html?interval=30\">"))
      << refreshing;
  EXPECT_TRUE(contains(refreshing, "Velclient -H myhost -P " + std::to_string(port()))) << refreshing;
  std::string none = get(port(), "/status.html?interval=");
  EXPECT_EQ(statusLine(none), "HTTP/1.0 200 OK");
  EXPECT_FALSE(contains(none, "http-equiv=\"Refresh\"")) << none;
  std::string hostile = get(port(), "/status.html", "Host: <script>x</script>\r\n");
  EXPECT_FALSE(contains(hostile, "<script>")) << hostile;
  EXPECT_TRUE(contains(hostile, "&lt;script&gt;x&lt;/script&gt;")) << hostile;
}

// A configuration file of another name is not served either, however the
// path is spelt.
TEST(WebRefusals, TheConfigurationFileUnderItsOwnName) {
  // The configuration another fixture wrote (its directories and port),
  // under another name in a folder of its own.
  ServerProcess model;
  TempDir etc;
  fs::copy_file(model.configPath(), etc / "velserver.conf");
  ServerSetup setup;
  setup.environment = {{"VelserverConfig", etc / "velserver.conf"}};
  ServerProcess server(setup);
  ASSERT_TRUE(server.start());
  std::string answer;
  ASSERT_TRUE(waitUntil([&] { return !(answer = get(model.port(), "/status.html")).empty(); }, kServerWaitMs))
      << server.output();
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
  for (const char* uri : {"/velserver.conf", "//velserver.conf", "/./velserver.conf/", "/velserver.conf//"}) {
    answer = get(model.port(), uri);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 404 Not Found") << uri;
    EXPECT_FALSE(contains(answer, "portNo")) << uri;
  }
}

TEST(WebContent, DefaultFilesAreWrittenWhenMissingAndOwnFilesKept) {
  ServerProcess server;
  writeFile(server.dir() / "etc/status.html", "<html><body>my own page</body></html>");
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  for (const char* name : {"status.html", "config.html", "about.html", "head", "header", "footer", "messages",
                           "messages_de"}) {
    struct stat info;
    ASSERT_EQ(stat((server.dir() / (std::string("etc/") + name)).c_str(), &info), 0) << name;
    EXPECT_GT(info.st_size, 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0644u) << name;
  }
  EXPECT_TRUE(contains(get(server.port(), "/"), "my own page"));
}

// Peers that send part of a head and then nothing are cut off after the
// head's time limit; meanwhile everybody else is served as usual.
TEST(WebHeads, StalledPeersDoNotHoldTheServer) {
  ServerProcess server;
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  // Counted once a first request has been served, so what the process sets
  // up with its first thread (a sanitizer's own thread, for one) is there.
  ASSERT_EQ(statusLine(get(server.port(), "/status.html")), "HTTP/1.0 200 OK");
  int threadsBefore = threadsOf(server.pid());
  std::vector<int> stalled;
  for (int i = 0; i < 200; i++) {
    int descriptor = connectTo(server.port());
    ASSERT_GE(descriptor, 0);
    sendAll(descriptor, "GET /status.html HTTP/1.0\r\nHost: slow");
    stalled.push_back(descriptor);
  }
  // Answered while every stalled peer is still held: a server that waited
  // for their heads would answer only once their time limit had cut them off.
  EXPECT_EQ(statusLine(get(server.port(), "/status.html")), "HTTP/1.0 200 OK");
  int cutOff = 0;
  for (int descriptor : stalled) {
    bool ended = false;
    readAvailable(descriptor, 0, &ended);
    cutOff += ended ? 1 : 0;
  }
  EXPECT_EQ(cutOff, 0) << "stalled peers were cut off before the other request was answered";
  int closed = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (int& descriptor : stalled) {
          if (descriptor < 0) continue;
          bool ended = false;
          readAvailable(descriptor, 0, &ended);
          if (ended) {
            close(descriptor);
            descriptor = -1;
            closed++;
          }
        }
        return closed == 200;
      },
      40000))
      << closed << " of 200 closed";
  // Finished connection threads wait for the next connection; at most 64
  // of them stay.
  EXPECT_TRUE(waitUntil([&] { return threadsOf(server.pid()) <= threadsBefore + 64; }, kServerWaitMs))
      << threadsOf(server.pid()) << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(contains(server.output(), "Exception: request head not complete within 15 seconds"));
  for (int descriptor : stalled) {
    if (descriptor >= 0) close(descriptor);
  }
}

TEST(StatusPort, RedirectsToTheMainPortOfTheHostAskedFor) {
  int statusPort = freePort();
  ServerSetup setup;
  setup.extraConfig = "statusPortNo = " + std::to_string(statusPort) + "\n";
  setup.debug = "threads,StatusServer";
  ServerProcess server(setup);
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  std::string location = "Location: http://myhost:" + std::to_string(server.port()) + "\r\n";
  std::string moved;
  ASSERT_TRUE(waitUntil(
      [&] {
        moved = get(statusPort, "/any/path", "Host: myhost:99\r\n");
        return !moved.empty();
      },
      test::kServerWaitMs));
  EXPECT_EQ(statusLine(moved), "HTTP/1.0 301 Moved Permanently");
  EXPECT_TRUE(contains(moved, location)) << moved;
  EXPECT_TRUE(contains(bodyOf(moved), "Error 301: Moved Permanently")) << moved;
  std::string head = talk(statusPort, "HEAD / HTTP/1.0\r\nHost: myhost\r\n\r\n");
  EXPECT_EQ(head, moved);
  EXPECT_EQ(talk(statusPort, "\x01\x02\r\n"), "");
  // One browser that keeps its connection open does not hold up the next.
  int lingering = connectTo(statusPort);
  sendAll(lingering, "GET / HTTP/1.0\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(statusLine(get(statusPort, "/")), "HTTP/1.0 301 Moved Permanently");
  // Held up, it would come only once the lingering close had given up on
  // its peer (ten seconds); the bound leaves a loaded machine room below that.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
  close(lingering);
  std::string noHost = get(statusPort, "/");
  EXPECT_TRUE(contains(noHost, "Location: http://:" + std::to_string(server.port()) + "\r\n")) << noHost;
  EXPECT_TRUE(contains(server.output(), "L* Exception: method expected")) << server.output();
}

// Peers that connect to the status port and send nothing hold no one up:
// the redirect is answered while all of them are still waiting for their
// head's time limit (one peer at a time, it would come only after them).
TEST(StatusPort, IdlePeersDelayNoRedirect) {
  int statusPort = freePort();
  ServerSetup setup;
  setup.extraConfig = "statusPortNo = " + std::to_string(statusPort) + "\n";
  ServerProcess server(setup);
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  ASSERT_TRUE(waitUntil([&] { return !get(statusPort, "/", "Host: h\r\n").empty(); }, kServerWaitMs));
  std::vector<int> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(connectTo(statusPort));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_EQ(statusLine(get(statusPort, "/", "Host: h\r\n")), "HTTP/1.0 301 Moved Permanently");
  for (int descriptor : idle) {
    bool closed = false;
    readAvailable(descriptor, 0, &closed);
    EXPECT_FALSE(closed) << "an idle peer was cut off before the redirect was answered";
  }
  // Each is still cut off at its own head's time limit.
  for (int descriptor : idle) {
    bool closed = false;
    readAvailable(descriptor, kServerWaitMs, &closed);
    EXPECT_TRUE(closed);
    close(descriptor);
  }
}

TEST(StatusPort, APortThatCannotBeBoundIsLoggedAndTheMainPortServes) {
  int statusPort = freePort();
  int holder = listenOn(statusPort);
  ASSERT_GE(holder, 0);
  ServerSetup setup;
  setup.extraConfig = "statusPortNo = " + std::to_string(statusPort) + "\n";
  ServerProcess server(setup);
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  EXPECT_TRUE(server.waitForOutput("StatusServer: cannot bind socket to port " + std::to_string(statusPort) +
                                   " (Address already in use); the status port stays closed"))
      << server.output();
  EXPECT_EQ(statusLine(get(server.port(), "/")), "HTTP/1.0 200 OK");
  close(holder);
}

// A configuration error shown on the status page; once the operator has
// mended it, the next page view reloads, shows the normal sections and
// the server admits clients.
// `text` as a page shows it: the five characters HTML gives a meaning.
std::string asShown(const std::string& text) {
  std::string shown;
  for (char c : text) {
    switch (c) {
      case '&': shown += "&amp;"; break;
      case '<': shown += "&lt;"; break;
      case '>': shown += "&gt;"; break;
      case '"': shown += "&quot;"; break;
      case '\'': shown += "&#39;"; break;
      default: shown += c;
    }
  }
  return shown;
}

TEST(StatusPage, AConfigurationErrorMendedWhileRunning) {
  TempDir emulator;
  TempDir helpers;
  std::string scheduler = helpers / "setScheduler";
  ServerProcess server(emulatedSetup(emulator / "state", scheduler));
  ASSERT_TRUE(server.startAndWaitReady()) << server.output();
  std::string broken = get(server.port(), "/status.html");
  EXPECT_TRUE(contains(broken, "<h2>Server Configuration Error</h2>\n<h3>Cannot find " + asShown(scheduler) +
                                   ".</h3>"))
      << broken;
  EXPECT_TRUE(contains(broken, "<!-- writers -->")) << broken;
  EXPECT_EQ(htmlErrors(bodyOf(broken)), "");

  fs::copy_file(kSetSchedulerProgram, scheduler);
  std::string mended = get(server.port(), "/status.html");
  EXPECT_FALSE(contains(mended, "Configuration Error")) << mended;
  EXPECT_FALSE(contains(mended, "store == NULL")) << mended;
  EXPECT_TRUE(contains(mended, "<td bgcolor=\"#f6f7f9\">1</td><td bgcolor=\"#f6f7f9\">0,0,0</td>"
                               "<td bgcolor=\"#f6f7f9\">free</td>"))
      << mended;
  int client = connectTo(server.port());
  ASSERT_GE(client, 0);
  sendAll(client, "VelP\r\n");
  std::string greeting;
  EXPECT_TRUE(waitUntil(
      [&] {
        greeting += readAvailable(client, 100);
        return contains(greeting, "\nOK connected\n");
      },
      test::kServerWaitMs))
      << greeting;
  close(client);
}

}  // namespace
}  // namespace vel::test
