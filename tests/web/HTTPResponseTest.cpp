// Responses as they go on the wire: the head lines, the error pages, the
// MIME types of files, and a HEAD answer that is the GET answer's head.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/Version.h"
#include "core/PrintWriter.h"
#include "support/ErrorOf.h"
#include "web/HTTPResponse.h"
#include "web/WebTestSupport.h"

namespace vel::test {
namespace {

// What `send` (or sendHead) writes.
std::string wire(HTTPResponse& response, bool headOnly) {
  int ends[2];
  // Nothing reads ends[0] until the response is written, so head and body together must fit in the
  // socket's buffer; a much larger body would block the test.
  socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
  {
    // The inner block destroys the writer before its descriptor is closed, so nothing it does on
    // destruction meets a closed descriptor.
    PrintWriter writer(ends[1]);
    if (headOnly) {
      response.sendHead(writer);
    } else {
      response.send(writer);
    }
  }
  // Bytes already written stay readable at the other end after this close, and end of input
  // follows them.
  close(ends[1]);
  std::string out = readAvailable(ends[0], 2000);
  close(ends[0]);
  return out;
}

TEST(HTTPResponse, ErrorPagesAndTheirHeads) {
  std::unique_ptr<HTTPResponse> notFound(HTTPResponse::notFound());
  std::string page = "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
  EXPECT_EQ(wire(*notFound, false), "HTTP/1.0 404 Not Found\r\nServer: Velserver/" + std::string(kProgramVersion) + "\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(page.size()) +
                                        "\r\nContent-Type: text/html\r\n\r\n" + page);
  // Counts the body alone: the head lines went over the same socket but are not in the figure.
  EXPECT_EQ(notFound->getBytesSent(), static_cast<int>(page.size()));
  std::unique_ptr<HTTPResponse> moved(HTTPResponse::redirect("http://myhost:12411"));
  std::string movedHead = wire(*moved, true);
  // The cut before "Connection" keeps the status line, Location and Server, which fixes their
  // order as well as their text.
  EXPECT_EQ(movedHead.substr(0, movedHead.find("Connection")),
            "HTTP/1.0 301 Moved Permanently\r\nLocation: http://myhost:12411\r\nServer: Velserver/" + std::string(kProgramVersion) + "\r\n");
  std::unique_ptr<HTTPResponse> unknown(HTTPResponse::notImplemented());
  std::string unknownHead = wire(*unknown, true);
  EXPECT_EQ(unknownHead.substr(0, unknownHead.find("Server")), "HTTP/1.0 501 Not Implemented\r\n");
  HTTPResponse odd;
  // A status without a title of its own changes only the number: the page says "Error 418" but
  // keeps the title "OK".
  odd.setStatus(418);
  EXPECT_EQ(odd.getStatus(), 418);
  EXPECT_EQ(text(odd.errorPage()), "<html>\n<head><title>OK</title></head>\n<body><h1>Error 418: OK</h1></body>\n</html>\n");
}

TEST(HTTPResponse, FilesByTheirEnding) {
  // The match is case-sensitive and needs the dot: "a.html" is text/html, while "a.HTML" and a
  // bare "html" get the fallback type.
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.html", "text/html"}, {"a.ico", "image/x-icon"}, {"a.jar", "application/x-jar"},
      {"a.jnlp", "application/x-java-jnlp-file"}, {"a.png", "image/png"}, {"a.gif", "image/gif"},
      {"A.java", "text/plain"}, {"a.txt", "text/plain"}, {"a.JPG", "application/octet-stream"},
      {"a.HTML", "application/octet-stream"}, {"html", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(HTTPResponse::mimeType(c.path), c.type) << c.path;

  TempDir files;
  std::string body(10000, 'x');
  writeFile(files / "big.txt", body);
  HTTPResponse get;
  get.setFile((files / "big.txt").c_str());
  std::string whole = wire(get, false);
  HTTPResponse head;
  head.setFile((files / "big.txt").c_str());
  std::string headOnly = wire(head, true);
  // Content-Length gives the file's 10000 bytes although no body follows.
  EXPECT_EQ(headOnly, "HTTP/1.0 200 OK\r\nServer: Velserver/" + std::string(kProgramVersion) + "\r\nConnection: close\r\nContent-Length: 10000\r\n"
                      "Content-Type: text/plain\r\n\r\n");
  EXPECT_EQ(whole, headOnly + body);
  EXPECT_EQ(get.getBytesSent(), 10000);
  // No file "none" was made in the directory, so setFile throws, and the message carries the full
  // path.
  EXPECT_EQ(errorOf([&] { get.setFile((files / "none").c_str()); }), "Cannot open " + (files / "none"));
}

}  // namespace
}  // namespace vel::test
