// The status, configuration and about pages as a person sees them in a
// browser: headless Chromium renders them and the text of the rendered
// page is checked (screenshots are kept under tests/web/artifacts in the
// build tree). The pages come from the real HTTP side, run here on a
// loopback port of the test program, with a writer reserved and one
// writing at 42 percent in the drive tables, a spool store and results.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "core/Version.h"
#include "burn/Drives.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/ServerSocket.h"
#include "store/Store.h"
#include "web/BrowserSupport.h"
#include "web/HTTPServer.h"
#include "web/Status.h"
#include "web/WebContent.h"
#include "web/WebServerFixture.h"

namespace vel::test {
namespace {

// Serves HTTP connections on a loopback port from a thread of its own
// until destroyed.
class PageServer {
 public:
  // The thread starts in the body, once every member is initialized, because its loop uses
  // listener_ and stopping_ at once.
  PageServer() : port_(freePort()), listener_(port_) {
    thread_ = std::thread([this] {
      for (;;) {
        Socket* socket = listener_.accept();
        // The flag is looked at only after accept() returns, so ending the loop takes one more
        // connection, which the destructor makes and which is dropped here unserved.
        if (stopping_) {
          delete socket;
          return;
        }
        // A thread for each connection keeps a slow or idle one from holding up the next accept().
        // It is detached, so the destructor waits for the accept loop alone.
        std::thread([socket] {
          try {
            // Exceptions are thrown as pointers here, so the handler has to delete them. One that
            // left the thread's function would end the whole test program.
            HTTPServer(socket, nullptr).run();
          } catch (Exception* e) {
            delete e;
          }
          delete socket;
        }).detach();
      }
    });
  }
  ~PageServer() {
    // The flag must be set before the connection is made: otherwise the loop could serve that
    // connection, block in accept() again and leave join() waiting forever. The listening
    // descriptor is closed last, when no thread uses it any more.
    stopping_ = true;
    close(connectTo(port_));
    thread_.join();
    close(listener_.getDescriptor());
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Declared before listener_, which is constructed from it.
  int port_;
  ServerSocket listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!browser_.available()) FAIL() << "chromium and pdftotext must be installed (scripts/packages.txt)";
    // Null means success; otherwise the text of the failure, which is owned here.
    std::unique_ptr<String> failure(writeDefaultWebContent(config.configDir));
    ASSERT_EQ(failure, nullptr) << failure->c_str();
    Config::setText(config.spoolDir, spool_.path().c_str());
    Config::setText(config.writers[0], "0,0,0");
    Config::setText(config.writers[1], "0,3,0");
    config.numberOfWriters = 2;
    config.imageOnTheFly = true;
    config.showUsers = true;
    // Built after the settings above, since its limits are taken from config.
    store_ = std::make_unique<Store>(StoreLimits::of(config));
    status.setStore(store_.get());
    status.setDrives(&drives_);
    drives_.writers[0].state = kDriveReserved;
    // An hour ahead, so that a page rendered 1 to 60 seconds later shows 00:59 and some seconds,
    // as the status test expects.
    drives_.writers[0].deadline = static_cast<int>(time(nullptr)) + 3600;
    drives_.writers[1].state = kDriveWriting;
    drives_.writers[1].percent = 42;
    // The size is in KB: 652261 / 1024 is 636.97, which the page shows cut down to 636 MB.
    status.addResult("20261221", "01:02:03", "alice@10.1.1.7", 652261, "OK");
    status.addResult("20261221", "01:12:03", "bob@10.1.1.8", 0, "medium not present");
  }
  void TearDown() override {
    // status outlives the fixture, so it must let go of store_ and drives_ before they are
    // destroyed. Clearing the results lets the next test number its own from 1 again.
    status.setStore(nullptr);
    status.clearResults();
    status.setDrives(nullptr);
  }

  Drives drives_;
  Browser browser_;
  TempDir spool_;
  std::unique_ptr<Store> store_;
  // Declared last and so destroyed first: accepting ends before the store and the drives go.
  PageServer pages_;
};

TEST_F(BrowserTest, StatusPageShowsDrivesConnectionsStoreAndResults) {
  EXPECT_TRUE(browser_.screenshot(pages_.url("/status.html"), "status"));
  EXPECT_TRUE(browser_.screenshot(pages_.url("/status.html"), "status-phone", 390, 1600));
  std::string seen = oneBlank(browser_.renderedText(pages_.url("/status.html")));
  EXPECT_TRUE(contains(seen, "Status of the server")) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex("1 0,0,0 reserved 00:59:[0-9][0-9]"))) << seen;
  EXPECT_TRUE(contains(seen, "2 0,3,0 writing (cdrecord) 42%")) << seen;
  // The count of open connections is left open, as it depends on what the browser holds at that
  // moment; only the maximum is fixed.
  EXPECT_TRUE(std::regex_search(seen, std::regex("Connections [0-9]+ " + std::to_string(config.maxOpenConnections))))
      << seen;
  EXPECT_TRUE(contains(seen, "0 projects " + std::to_string(config.maxMBytesPerSession) + " MB per project")) << seen;
  EXPECT_TRUE(contains(seen, "2 20261221 01:12:03 bob@10.1.1.8 0 KB medium not present")) << seen;
  EXPECT_TRUE(contains(seen, "1 20261221 01:02:03 alice@10.1.1.7 636 MB OK")) << seen;
  // A missing "bob@" gives npos and fails here too; a missing "alice@" would pass, but the check
  // above catches it.
  EXPECT_LT(seen.find("bob@"), seen.find("alice@")) << "newest result first";
  EXPECT_FALSE(contains(seen, "<i18n>")) << seen;
}

TEST_F(BrowserTest, ConfigurationAndAboutPages) {
  EXPECT_TRUE(browser_.screenshot(pages_.url("/config.html"), "config"));
  std::string settings = oneBlank(browser_.renderedText(pages_.url("/config.html")));
  EXPECT_TRUE(contains(settings, "Configuration of the server")) << settings;
  EXPECT_TRUE(contains(settings, "# 1. Features")) << settings;
  EXPECT_TRUE(contains(settings, "portNo = " + std::to_string(config.getActiveInt("portNo")))) << settings;
  // Both writers set in SetUp, joined by a semicolon.
  EXPECT_TRUE(contains(settings, "CDwriters = 0,0,0;0,3,0")) << settings;

  EXPECT_TRUE(browser_.screenshot(pages_.url("/about.html"), "about"));
  std::string about = oneBlank(browser_.renderedText(pages_.url("/about.html")));
  EXPECT_TRUE(contains(about, std::string("Velserver ") + kProgramVersion)) << about;
  EXPECT_TRUE(contains(about, "The local Velserver uses")) << about;
  EXPECT_TRUE(contains(about, "Translation")) << about;
}

TEST_F(BrowserTest, GermanBrowserGetsTheGermanStatusPage) {
  EXPECT_TRUE(browser_.screenshot(pages_.url("/status.html"), "status-de", 1000, 1400, "de-DE,de"));
  std::string seen = oneBlank(browser_.renderedText(pages_.url("/status.html"), "de-DE,de"));
  EXPECT_TRUE(contains(seen, "Zustand des Servers")) << seen;
  EXPECT_TRUE(contains(seen, "2 0,3,0 brenne (cdrecord) 42%")) << seen;
  // A result's text is recorded data and stays as it was added, while the page's own words and the
  // drive's state are translated.
  EXPECT_TRUE(contains(seen, "medium not present")) << seen;
  EXPECT_TRUE(contains(seen, "Gebrannte Medien")) << seen;
}

}  // namespace
}  // namespace vel::test
