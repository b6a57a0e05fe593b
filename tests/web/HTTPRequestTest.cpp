// Request heads as the server reads them: the request line, the headers it
// keeps, the Accept-Language entries and their order, the errors of
// malformed heads, and the bounds on a head that never ends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/ErrorOf.h"
#include "web/WebTestSupport.h"

namespace vel::test {
namespace {

std::string entries(AcceptLanguage& languages) {
  std::string out;
  for (int i = 0; i < languages.count(); i++) {
    const AcceptLanguage::Entry& e = languages.entry(i);
    if (!out.empty()) out += " ";
    out += std::string(e.language, 2) + std::string(e.country, 2) + "@" + std::to_string(e.quality);
  }
  return out;
}

TEST(HTTPRequest, RequestLineAndHeaders) {
  HTTPRequest plain = parseHead("GET /status.html HTTP/1.0\r\n\r\n");
  EXPECT_STREQ(plain.method.c_str(), "GET");
  EXPECT_STREQ(plain.uri.c_str(), "/status.html");
  EXPECT_STREQ(plain.protocol.c_str(), "HTTP/1.0");
  EXPECT_STREQ(plain.host.c_str(), "");
  EXPECT_EQ(plain.languages.count(), 0);

  HTTPRequest lower = parseHead("get / HTTP/1.1\nhost: myhost:12411\nX-Other: a b,c\n\n");
  EXPECT_TRUE(lower.isGetOrHead());
  EXPECT_STREQ(lower.uri.c_str(), "/");
  EXPECT_STREQ(lower.host.c_str(), "myhost");

  // A URI with a colon is cut there; the rest is no protocol word.
  EXPECT_EQ(errorOf([] { parseHead("GET /a:b HTTP/1.0\r\n\r\n"); }), "EOL expected");

  HTTPRequest post = parseHead("POST / HTTP/1.0\r\n");
  EXPECT_STREQ(post.method.c_str(), "POST");
  EXPECT_FALSE(post.isGetOrHead());
  EXPECT_STREQ(post.uri.c_str(), "");
}

TEST(HTTPRequest, MalformedHeadsThrow) {
  const struct {
    const char* head;
    const char* error;
  } cases[] = {
      {"", "method expected"},
      {"\r\n", "method expected"},
      {"GET\r\n", "URI expected"},
      {"GET /\r\n\r\n", "protocol expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost myhost\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost", ": expected"},
      {"GET / HTTP/1.0\r\nHost: myhost", "end of input in a header value"},
      {"GET / HTTP/1.0\r\nHost: myhost\r\n", ": expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { parseHead(c.head); }), c.error) << c.head;
}

TEST(HTTPRequest, AcceptLanguageEntriesInOrderOfQuality) {
  const struct {
    const char* header;
    const char* entries;
  } cases[] = {
      {"de-de,en;q=0.5,fr;q=0.8", "deDE@100 fr  @80 en  @50"},
      {"en_US, DE", "enUS@100 de  @100"},
      {"*, x, 12, de-1x, fr", "fr  @100"},
      {"aa;q=0.75, bb;q=.5, cc;q=1, dd;q=0, ee;q=0.05", "cc  @100 dd  @100 aa  @75 bb  @50 ee  @5"},
      // The blank separates words too: two entries.
      {"ab-cd;q=0.3 ef", "ef  @100 abCD@30"},
      // A quality above 1 counts as 1: no entry ranks above one without.
      {"de;q=1.7, en;q=1.05, fr", "de  @100 en  @100 fr  @100"},
  };
  for (const auto& c : cases) {
    HTTPRequest request = parseHead(std::string("GET / HTTP/1.0\r\nAccept-Language: ") + c.header + "\r\n\r\n");
    EXPECT_EQ(entries(request.languages), c.entries) << c.header;
  }
  std::string many;
  for (char c = 'a'; c <= 'v'; c++) many += std::string(many.empty() ? "" : ",") + c + "a";
  HTTPRequest full = parseHead("GET / HTTP/1.0\r\nAccept-Language: " + many + "\r\n\r\n");
  EXPECT_EQ(full.languages.count(), 20);
  EXPECT_EQ(std::string(full.languages.entry(19).language, 2), "ta");
}

TEST(HTTPRequest, LongWordsAndLinesAreBounded) {
  // A 3000-character URI comes as words of at most 1024 characters.
  std::string uri = "/" + std::string(2999, 'a');
  EXPECT_EQ(errorOf([&] { parseHead("GET " + uri + " HTTP/1.0\r\n\r\n"); }), "EOL expected");
  std::string longHeader = "X-Long:";
  for (int i = 0; i < 3000; i++) longHeader += " w";
  HTTPRequest request = parseHead("GET / HTTP/1.0\r\n" + longHeader + "\r\nHost: h\r\n\r\n");
  EXPECT_STREQ(request.host.c_str(), "h");
  std::string huge = "GET / HTTP/1.0\r\n";
  while (huge.size() < 70000) huge += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  EXPECT_EQ(errorOf([&] { parseHead(huge + "\r\n"); }), "request head longer than 65536 bytes");
}

// A peer that sends part of a head and then nothing is cut off at the time
// limit instead of holding the reader for ever.
TEST(HTTPRequest, AHeadThatNeverEndsIsCutOffAtTheTimeLimit) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  sendAll(ends[1], "GET / HTTP/1.0\r\nHost: x");
  BufferedInputStream input(ends[0], 4096);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { HTTPRequest request(&input, 300, HTTPRequest::kHeadByteLimit); }),
            "request head not complete within 1 seconds");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 5.0);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace vel::test
