#include "web/HTTPResponse.h"

#include <cstring>
#include <memory>
#include <sys/stat.h>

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

HTTPResponse::HTTPResponse() : status_(200), statusText_("OK"), file_(nullptr), bytesSent_(0) {}

HTTPResponse::~HTTPResponse() {
  if (file_ != nullptr) fclose(file_);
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

void HTTPResponse::setContent(const String& body, const char* type) {
  lengthLine_ = String::empty + "Content-Length: " + body.length() + "\r\n";
  typeLine_ = String::empty + "Content-Type: " + type + "\r\n";
  body_ = body;
}

void HTTPResponse::setContent(const std::string& body, const char* type) {
  setContent(String(bufferOf(body)), type);
}

void HTTPResponse::setContent(const StringBuffer& body, const char* type) {
  setContent(String(body), type);
}

const char* HTTPResponse::mimeType(const char* path) {
  for (const MimeRow& row : kMimeTypes) {
    if (endsWith(path, row.ending)) return row.type;
  }
  return "application/octet-stream";
}

void HTTPResponse::setFile(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) throw new Exception(String::empty + "Cannot open " + path);
  if (file_ != nullptr) fclose(file_);
  file_ = file;
  struct stat info;
  long long size = stat(path, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
  char length[64];
  snprintf(length, sizeof length, "Content-Length: %lld\r\n", size);
  lengthLine_ = length;
  typeLine_ = String::empty + "Content-Type: " + mimeType(path) + "\r\n";
}

String* HTTPResponse::errorPage() {
  String* page = new String();
  *page + "<html>\n" + "<head><title>" + statusText_ + "</title></head>\n" + "<body><h1>Error " +
      status_ + ": " + statusText_ + "</h1></body>\n" + "</html>\n";
  return page;
}

HTTPResponse* HTTPResponse::errorResponse(int code) {
  HTTPResponse* response = new HTTPResponse();
  response->setStatus(code);
  String* page = response->errorPage();
  response->setContent(*page, "text/html");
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

String* HTTPResponse::head() {
  String* text = new String();
  *text + "HTTP/1.0 " + status_ + " " + statusText_ + "\r\n" + locationLine_ + "Server: " +
      kProgramName + "/" + kProgramVersion + "\r\n" + "Connection: close\r\n" + lengthLine_ +
      typeLine_ + "\r\n";
  return text;
}

void HTTPResponse::sendHead(PrintWriter& writer) {
  std::unique_ptr<String> text(head());
  writer.print(*text);
  writer.flush();
}

void HTTPResponse::send(PrintWriter& writer) {
  // Head and text body go out in one print, so a small page is one write.
  std::unique_ptr<String> text(head());
  *text + body_;
  writer.print(*text);
  bytesSent_ = body_.length();
  if (file_ != nullptr) {
    char piece[kFilePiece];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file_)) > 0) {
      writer.write(piece, 0, static_cast<int>(n));
      bytesSent_ += static_cast<int>(n);
    }
  }
  writer.flush();
}

}  // namespace vel
