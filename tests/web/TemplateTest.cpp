// The template machinery on files of the test program's configuration
// directory: language variants, translations from the message files, the
// template steps, and the text helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/Version.h"
#include "support/ErrorOf.h"
#include "web/AcceptLanguage.h"
#include "web/ContentCache.h"
#include "web/Template.h"
#include "web/WebTestSupport.h"

namespace vel::test {
namespace {

std::string dir() { return config.configDir; }

HTTPRequest requestFor(const std::string& languages, const std::string& host = "") {
  std::string head = "GET /status.html HTTP/1.0\r\n";
  if (!languages.empty()) head += "Accept-Language: " + languages + "\r\n";
  if (!host.empty()) head += "Host: " + host + "\r\n";
  return parseHead(head + "\r\n");
}

std::string filled(const std::string& page, HTTPRequest request, int interval = 0) {
  StringBuffer buffer(page.c_str());
  fillTemplate(buffer, request, interval);
  return text(buffer);
}

class TemplateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"status.html", "status_de_DE.html", "status_de.html", "messages", "messages_de",
                             "head", "header", "footer", "Quillon/i18n/Messages_de.properties"}) {
      removeContent(name);
    }
  }
};

TEST_F(TemplateTest, LoadLocalizedFollowsEachEntryExactly) {
  const struct {
    std::vector<std::string> files;
    const char* languages;
    const char* expected;
  } cases[] = {
      {{"status.html", "status_de_DE.html"}, "de-de,en", "status_de_DE.html"},
      {{"status.html", "status_de.html"}, "de-de,en", "status.html"},
      {{"status.html", "status_de.html"}, "de,en", "status_de.html"},
      {{"status.html", "status_de.html"}, "en,de", "status.html"},
      {{"status.html"}, "en", "status.html"},
      {{"status.html"}, "", "status.html"},
  };
  for (const auto& c : cases) {
    TearDown();
    for (const std::string& name : c.files) writeContent(name, name);
    HTTPRequest request = requestFor(c.languages);
    std::string path = dir() + "/status.html";
    std::unique_ptr<StringBuffer> page(request.languages.loadLocalized(path.c_str()));
    EXPECT_EQ(text(*page), c.expected) << c.languages;
  }
  TearDown();
  HTTPRequest request = requestFor("de");
  std::string missing = dir() + "/status.html";
  EXPECT_EQ(errorOf([&] { delete request.languages.loadLocalized(missing.c_str()); }), "Cannot open " + missing);
}

TEST_F(TemplateTest, TranslationsComeFromTheFirstFileWithTheKey) {
  writeContent("messages_de", "SizeMax = falsch\nSize = Gr\xc3\xb6sse\nJoined=abc\\\ndef\n  Blank = x\n");
  writeContent("messages", "Size = Size in English\nOnlyHere = default\nLast = at the end\n"
                          "Nested = [<i18n>Size</i18n>]\nLoop = x<i18n>Loop</i18n>\nOpen = a<i18n>b\n"
                          "b|<i18n>Size=spans");
  const struct {
    const char* languages;
    const char* page;
    std::string expected;
  } cases[] = {
      {"de", "<i18n>Size</i18n>", "Gr\xc3\xb6sse"},
      {"fr", "<i18n>Size</i18n>", "Size in English"},
      {"de", "<i18n>OnlyHere</i18n>|<i18n>Nowhere</i18n>", "default|Nowhere"},
      {"de", "[<i18n>Joined</i18n>]", "[abcdef]"},
      {"de", "<i18n>Blank</i18n>", "Blank"},
      {"de", "<i18n>Last</i18n>", "at the end"},
      {"de", "a<i18n>Size</i18n>b<i18n>Size", "aGr\xc3\xb6sseb" "Size"},
      // A value holding a tag is put back in front of the rest and
      // translated too (a tag may span its end); a value that holds its
      // own key stops at the tag limit.
      {"de", "<i18n>Nested</i18n>!", "[Gr\xc3\xb6sse]!"},
      {"de", "<i18n>Open</i18n>|<i18n>Size</i18n>.", "aspans."},
      {"de", "<i18n>Loop</i18n>.", std::string(AcceptLanguage::kMaxTags, 'x') + "<i18n>Loop</i18n>."},
  };
  for (const auto& c : cases) {
    HTTPRequest request = requestFor(c.languages);
    StringBuffer page(c.page);
    request.languages.translate(page);
    EXPECT_EQ(text(page), c.expected) << c.languages << " " << c.page;
  }
}

TEST_F(TemplateTest, SharedPartsVariablesAndRefresh) {
  writeContent("head", "<head><style></style>");
  writeContent("header", "<body><p>top</p>");
  writeContent("footer", "<p>bottom</p></body>");
  std::string page = filled("<html><head><title>t</title></head><body>@PRODUCT@ @VERSION@ @SERVER@:@PORT@</body></html>",
                            requestFor("", "myhost"), 10);
  std::string port = std::to_string(config.getActiveInt("portNo"));
  EXPECT_EQ(page, "<html><head>\n<meta http-equiv=\"Refresh\" content=\"10; url=http://myhost:" + port +
                      "/status.html?interval=10\"><style></style><title>t</title></head><body><p>top</p>" +
                      "Velserver " + kProgramVersion + " myhost:" + port + "<p>bottom</p></body></html>");
  // Without a Host header @SERVER@ stays; a hostile Host is shown as text.
  EXPECT_EQ(filled("@SERVER@", requestFor("")), "@SERVER@");
  EXPECT_EQ(filled("@SERVER@", requestFor("", "\"><script>")), "&quot;&gt;&lt;script&gt;");
  // A head part that ends in its own "<head>" is spliced in once.
  writeContent("head", "<title>h</title><head>");
  EXPECT_EQ(filled("<html><head>", requestFor("")), "<html><title>h</title><head>");
  removeContent("head");
  EXPECT_EQ(errorOf([] { filled("<head>", requestFor("")); }), "Cannot open " + dir() + "/head");
}

TEST_F(TemplateTest, LocalesLanguageDatesAndEncoding) {
  EXPECT_EQ(filled("@LOCALES@", requestFor("de-de,en;q=0.5")), "de_DE, en");
  EXPECT_EQ(filled("[@LANGUAGE@|@COUNTRY@]", requestFor("fr,de-at,de")), "[|]");
  writeContent("Quillon/i18n/Messages_de.properties", "x=y\n");
  EXPECT_EQ(filled("[@LANGUAGE@|@COUNTRY@]", requestFor("fr,de-at,de")), "[de|]");

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char year[16];
  snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
  std::string dated = filled("<yyyy/>-<mm/>-<dd/>", requestFor(""));
  EXPECT_EQ(dated.substr(0, 5), std::string(year) + "-");
  EXPECT_EQ(dated.size(), 10u);
  EXPECT_EQ(filled("<yyyy/>", requestFor("")), "<yyyy/>");
  EXPECT_EQ(filled("<time/>", requestFor("")).size(), 8u);

  EXPECT_EQ(filled("utf-8 \xf6", requestFor("")), "utf-8 \xc3\xb6");
  EXPECT_EQ(filled("latin \xf6", requestFor("")), "latin \xf6");
}

// Each run of digits as one mark: counters, date and time may move on
// between two fills.
std::string digitsAsZero(const std::string& text) {
  std::string result;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      result += c;
    } else if (result.empty() || result.back() != '\x01') {
      result += '\x01';
    }
  }
  return result;
}

// A page put together from a kept fill is the page a fresh fill gives:
// the slots of the changing values stay in place however the texts
// before them grew (shared parts, translations, years and months filled
// once the day is seen, Latin-1 bytes that become two).
TEST_F(TemplateTest, AKeptPageIsWhatFillingItAgainGives) {
  writeContent("messages", "Size = Gr\xf6sse\n");
  writeContent("head", "<head><title>\xf6 @PRODUCT@</title>");
  // Files changed less than kSettleSeconds ago are read afresh each time,
  // and a page filled from them is never kept: wait (10 s at most) until
  // both have settled.
  auto settled = [] {
    for (const char* name : {"messages", "head"}) {
      struct stat info;
      if (stat((dir() + "/" + name).c_str(), &info) != 0) return false;
      if (time(nullptr) - std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec) <= ContentCache::kSettleSeconds)
        return false;
    }
    return true;
  };
  for (int i = 0; i < 200 && !settled(); i++) usleep(50000);
  ASSERT_TRUE(settled());
  const char* pages[] = {
      "utf-8 <head> \xf6 <yyyy/>-<mm/>-<dd/> \xf6 <time/> [@STATUSNO@] \xf6 <!-- StringBufferNo --> "
      "<i18n>Size</i18n> <!-- sessions --> @SERVER@:@PORT@ end",
      "<yyyy/> stays without a day, \xf6 is kept without utf-8: [@STATUSNO@] <!-- sessions -->",
      "[@STATUSNO@] first, then <!-- StringBufferExisting --> and <time/>",
  };
  for (const char* text : pages) {
    auto file = std::make_shared<CachedFile>();
    file->text = text;
    file->analyse();
    for (int view = 1; view <= 3; view++) {
      std::vector<PageInsertion> insertions = {
          {"@STATUSNO@", std::to_string(100 + view), true},
          {"<!-- sessions -->", "<i18n>Size</i18n> \xf6 <dd/>"},
      };
      HTTPRequest request = requestFor("", "host");
      std::string kept = fillCachedPage(file, request, 0, insertions);
      HTTPRequest again = requestFor("", "host");
      std::string fresh = fillPage(pageTextOf(file->text, false), again, 0, insertions);
      EXPECT_EQ(digitsAsZero(kept), digitsAsZero(fresh)) << text << " view " << view;
      EXPECT_NE(kept.find("[" + std::to_string(100 + view) + "]"), std::string::npos) << kept;
    }
  }
}

TEST(TemplateHelpers, ReplaceAllPadAndEscape) {
  StringBuffer page("a-a-a");
  EXPECT_EQ(replaceAll(page, "a", "aa"), 3);
  EXPECT_EQ(text(page), "aa-aa-aa");
  EXPECT_EQ(replaceAll(page, "x", "y"), 0);
  EXPECT_EQ(text(zeroPad(7, 3)), "007");
  EXPECT_EQ(text(zeroPad(1234, 2)), "1234");
  EXPECT_EQ(text(escapeHTML("<a href=\"x\">Tom & 'Jerry'</a>")),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace vel::test
