/*
 * Builds an answer from finished header lines and writes them in front of its body. The setters
 * store each line complete with its line end and headBytes joins them, so status, content and
 * keep-alive must be set before sendHead or send. The error answers go through errorResponse,
 * which makes the page from the status just stored. send hands over the head, the text body and
 * the first piece of a file together, then the further pieces.
 */
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "core/PrintWriter.h"
#include "core/StringBuffer.h"
#include "core/Version.h"
#include "web/AcceptLanguage.h"

namespace vel {

namespace {

struct StatusName {
  int code;
  const char* text;
};

// A response starts with the text "OK" and a code without a row keeps it, so a new error code
// needs a row here before errorResponse can use it.
const StatusName kStatusNames[] = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {404, "Not Found"},
    {501, "Not Implemented"},
};

struct MimeRow {
  const char* ending;
  const char* type;
};

const MimeRow kMimeTypes[] = {
    {".html", "text/html"},
    {".ico", "image/x-icon"},
    {".jar", "application/x-jar"},
    {".jnlp", "application/x-java-jnlp-file"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".java", "text/plain"},
    {".txt", "text/plain"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".properties", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

bool endsWith(const char* text, const char* ending) {
  size_t length = strlen(text);
  size_t endingLength = strlen(ending);
  return length >= endingLength && strcmp(text + length - endingLength, ending) == 0;
}

}  // namespace

HTTPResponse::HTTPResponse() : status_(200), statusText_("OK"), file_(-1), bytesSent_(0) {}

HTTPResponse::~HTTPResponse() {
  if (file_ >= 0) close(file_);
}

void HTTPResponse::setStatus(int code) {
  status_ = code;
  for (const StatusName& name : kStatusNames) {
    if (name.code == code) statusText_ = name.text;
  }
}

void HTTPResponse::setLocation(const char* url) {
  locationLine_ = String::empty + "Location: " + url + "\r\n";
}

void HTTPResponse::setContent(const std::string& body, const char* type) {
  char length[64];
  snprintf(length, sizeof length, "Content-Length: %zu\r\n", body.size());
  lengthLine_ = length;
  typeLine_ = String::empty + "Content-Type: " + type + "\r\n";
  body_ = body;
}

void HTTPResponse::setContent(const String& body, const char* type) {
  setContent(bytesOf(*body.buffer()), type);
}

void HTTPResponse::setContent(const StringBuffer& body, const char* type) { setContent(bytesOf(body), type); }

const char* HTTPResponse::mimeType(const char* path) {
  for (const MimeRow& row : kMimeTypes) {
    if (endsWith(path, row.ending)) return row.type;
  }
  return "application/octet-stream";
}

void HTTPResponse::setFile(const char* path) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) throw new Exception(String::empty + "Cannot open " + path);
  // The old file is closed only after the new one has opened, so a failed call leaves the response
  // as it was.
  if (file_ >= 0) close(file_);
  file_ = file;
  struct stat info;
  // Asks the open descriptor, not the path, so the size belongs to the file that is sent even if
  // the path now names another.
  long long size = fstat(file, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
  char length[64];
  snprintf(length, sizeof length, "Content-Length: %lld\r\n", size);
  lengthLine_ = length;
  typeLine_ = String::empty + "Content-Type: " + mimeType(path) + "\r\n";
}

String* HTTPResponse::errorPage() {
  // Here + appends to the page itself, so the value of the whole expression can be dropped.
  String* page = new String();
  *page + "<html>\n" + "<head><title>" + statusText_ + "</title></head>\n" + "<body><h1>Error " +
      status_ + ": " + statusText_ + "</h1></body>\n" + "</html>\n";
  return page;
}

HTTPResponse* HTTPResponse::errorResponse(int code) {
  HTTPResponse* response = new HTTPResponse();
  // The status comes first because errorPage prints it: 404 gives "Error 404: Not Found".
  response->setStatus(code);
  String* page = response->errorPage();
  response->setContent(*page, "text/html");
  // The response holds its own copy of the bytes by now.
  delete page;
  return response;
}

HTTPResponse* HTTPResponse::redirect(const char* url) {
  HTTPResponse* response = errorResponse(301);
  response->setLocation(url);
  return response;
}

HTTPResponse* HTTPResponse::notFound() { return errorResponse(404); }

HTTPResponse* HTTPResponse::notImplemented() { return errorResponse(501); }

std::string HTTPResponse::headBytes() {
  std::string text = keepAlive_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += std::to_string(status_);
  text += " ";
  text += statusText_.c_str();
  text += "\r\n";
  text += locationLine_.c_str();
  text += "Server: ";
  text += kProgramName;
  text += "/";
  text += kProgramVersion;
  text += keepAlive_ ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
  text += lengthLine_.c_str();
  text += typeLine_.c_str();
  // The empty line ends the head and must stay last: whatever follows is body to the client.
  text += "\r\n";
  return text;
}

String* HTTPResponse::head() { return new String(bufferOf(headBytes())); }

void HTTPResponse::sendHead(PrintWriter& writer) {
  std::string text = headBytes();
  writer.write(text.data(), 0, static_cast<int>(text.size()));
  writer.flush();
}

void HTTPResponse::send(PrintWriter& writer) {
  // Head and text body go out in one write, and a small file with them.
  std::string text = headBytes();
  text += body_;
  // Counts the body without the head, the figure the access log takes.
  bytesSent_ = static_cast<int>(body_.size());
  char piece[kFilePiece];
  ssize_t n = 0;
  if (file_ >= 0) {
    while ((n = read(file_, piece, sizeof piece)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      text.append(piece, static_cast<size_t>(n));
      bytesSent_ += static_cast<int>(n);
    }
  }
  writer.write(text.data(), 0, static_cast<int>(text.size()));
  // A file of 10000 bytes goes out as 4096 bytes with the head, then 4096 and 1808, and the next
  // read gives 0. Without a file, or with an empty one, n is still 0 and nothing more is written.
  while (file_ >= 0 && n > 0) {
    n = read(file_, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writer.write(piece, 0, static_cast<int>(n));
    bytesSent_ += static_cast<int>(n);
  }
  writer.flush();
}

}  // namespace vel
