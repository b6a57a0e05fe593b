// The status page while a real burn runs on the emulated writer: the real
// Velserver with its burning engine, a client whose burn first waits for a
// medium (the writer reserved, with the time left) and then writes at a
// real drive's pace (the writer's state and percent), checked in headless
// Chromium as a person sees it, with the connections, the store and, once
// the burn is done, its result among the last results. Screenshots are
// kept under tests/web/artifacts in the build tree.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "burn/BurnServer.h"
#include "web/BrowserSupport.h"
#include "web/WebServerFixture.h"

namespace vel::test {
namespace {

TEST(BurnStatus, PagesWhileABurnRunsOnTheEmulatedWriter) {
  Browser browser;
  ASSERT_TRUE(browser.available()) << "chromium and pdftotext must be installed (scripts/packages.txt)";
  BurnServer server("showUsers = on\n");
  ASSERT_TRUE(server.ready()) << server.log();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  server.emulate({"eject", "0"});
  // At 2x (300 KB/s) the 6 MB image takes about 20 seconds to write.
  server.emulate({"speed", "0", "2"});
  auto client = server.client("web");
  ASSERT_EQ(client->upload({{"big.bin", std::string(6 << 20, 'b')}}), "");
  BurnResult result;
  std::thread burner([&] { result = client->burn(); });

  std::string page;
  EXPECT_TRUE(waitUntil([&] { return contains(page = get(server.port(), "/status.html"), "reserved"); },
                        kServerWaitMs))
      << page;
  std::string reserved = oneBlank(browser.renderedText(url + "/status.html"));
  EXPECT_TRUE(std::regex_search(reserved, std::regex("1 0,0,0 reserved by [^ ]*@127\\.0\\.0\\.1 00:[0-9][0-9]:[0-9][0-9]")))
      << reserved;
  EXPECT_TRUE(browser.screenshot(url + "/status.html", "burn-reserved"));
  // The pages that do not follow the burn are looked at now, while the
  // writer waits minutes for a medium, so that the write's twenty seconds
  // hold only what must be seen during the write (a loaded machine renders
  // slowly).
  EXPECT_TRUE(browser.screenshot(url + "/config.html", "burn-config"));
  EXPECT_TRUE(contains(oneBlank(browser.renderedText(url + "/config.html")), "simulation = on"));
  EXPECT_TRUE(browser.screenshot(url + "/about.html", "burn-about"));
  EXPECT_TRUE(contains(oneBlank(browser.renderedText(url + "/about.html")), "The local Velserver uses"));

  server.emulate({"insert", "0", "cd-r"});
  // Once the write is under way (a percent above 0).
  std::regex underWay("writing \\(cdrecord\\) CD-R</td><td[^>]*>&nbsp;[1-9][0-9]*%");
  EXPECT_TRUE(waitUntil(
      [&] { return std::regex_search(page = get(server.port(), "/status.html"), underWay); }, 60000))
      << page;
  std::string writing = oneBlank(browser.renderedText(url + "/status.html"));
  EXPECT_TRUE(std::regex_search(writing, std::regex("1 0,0,0 writing \\(cdrecord\\) CD-R [1-9][0-9]*%"))) << writing;
  EXPECT_TRUE(contains(writing, "Connections 1 ")) << writing;
  EXPECT_TRUE(contains(writing, "Projects 1 ")) << writing;
  EXPECT_TRUE(std::regex_search(writing, std::regex("[1-9][0-9]* projects [0-9]+ MB per project"))) << writing;
  EXPECT_TRUE(browser.screenshot(url + "/status.html", "burn-writing"));

  burner.join();
  EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines);
  std::string after = oneBlank(browser.renderedText(url + "/status.html"));
  EXPECT_TRUE(std::regex_search(after, std::regex("1 [0-9]{8} [0-9:]{8} [^ ]*@127\\.0\\.0\\.1 [0-9]+ (KB|MB) OK"))) << after;
  EXPECT_TRUE(contains(after, "1 0,0,0 free")) << after;
  EXPECT_TRUE(browser.screenshot(url + "/status.html", "burn-done"));
}

// The writers' row names the medium while it is written, and only then,
// and the tool that writes it: growisofs, not the CD's cdrecord (the page
// and status.json alike).
TEST(BurnStatus, TheWritersRowNamesTheMediumAndItsToolWhileItIsWritten) {
  BurnServer server("", false);
  server.emulate({"writes", "0", "bd"});
  server.emulate({"insert", "0", "bd-r"});
  // At BD 1x (4.5 MB/s) the 16 MB image takes about 4 seconds.
  server.emulate({"speed", "0", "1"});
  ASSERT_TRUE(server.start()) << server.log();
  auto client = server.client();
  ASSERT_EQ(client->upload({{"big.bin", std::string(16 << 20, 'b')}}), "");
  ASSERT_EQ(client->last("setMedium BD-R"), "OK ");
  EXPECT_FALSE(contains(get(server.port(), "/status.html"), "BD-R</td>"));
  BurnResult result;
  std::thread burner([&] { result = client->burn(); });
  std::string page, json;
  EXPECT_TRUE(waitUntil(
      [&] {
        return contains(page = get(server.port(), "/status.html"), ">writing (growisofs) BD-R</td>") &&
               contains(json = bodyOf(get(server.port(), "/status.json")),
                        "\"state\":\"writing\",\"tool\":\"growisofs\"");
      },
      60000))
      << page << json;
  burner.join();
  EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines);
  page = get(server.port(), "/status.html");
  EXPECT_FALSE(contains(page, "BD-R</td>")) << page;
  EXPECT_FALSE(contains(page, "growisofs")) << page;
  EXPECT_FALSE(contains(bodyOf(get(server.port(), "/status.json")), "\"tool\"")) << "a free writer runs no tool";
}

}  // namespace
}  // namespace vel::test
