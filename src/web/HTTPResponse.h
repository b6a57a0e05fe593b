// HTTPResponse is one HTTP/1.0 answer: status line, a fixed set of
// headers (Location when redirecting, Server, "Connection: close",
// Content-Length, Content-Type) and a body that is a text, the contents of
// a file, or both. It owns the open file and closes it when destroyed.
// One owner thread; written through the connection's PrintWriter.
//
// An answer on a connection that stays open for the next request
// (setKeepAlive) is an HTTP/1.1 one with "Connection: keep-alive" in place
// of "Connection: close"; everything else is the same.
#pragma once

#include <string>

#include "core/String.h"

namespace vel {

class PrintWriter;
class StringBuffer;

class HTTPResponse {
 public:
  // Pieces in which a file body is sent.
  static constexpr int kFilePiece = 4096;

  HTTPResponse();
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  // Stores the code; 200, 301, 404 and 501 also set their status texts,
  // other codes keep the text as it was.
  void setStatus(int code);
  void setLocation(const char* url);
  // The body becomes a copy of `body`, with its length and `type`.
  void setContent(const String& body, const char* type);
  void setContent(const StringBuffer& body, const char* type);
  void setContent(const std::string& body, const char* type);
  // Opens the file (closing one held before); its size gives the length
  // (0 when stat fails), its name the MIME type. Throws "Cannot open " +
  // path.
  void setFile(const char* path);

  // The error page of the current status; a new heap String (not
  // temporary), caller deletes.
  String* errorPage();
  // New heap responses (caller deletes) whose body is their error page.
  static HTTPResponse* redirect(const char* url);
  static HTTPResponse* notFound();
  static HTTPResponse* notImplemented();

  // The connection stays open after this answer (see above).
  void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }

  // The MIME type for a path, by its ending (compared with case).
  static const char* mimeType(const char* path);

  // The head in one print. Throws the writer's exceptions.
  void sendHead(PrintWriter& writer);
  // The head, the body, then the file; counts bytesSent.
  void send(PrintWriter& writer);

  int getStatus() const { return status_; }
  int getBytesSent() const { return bytesSent_; }
  // The head as sendHead writes it; a new heap String, caller deletes.
  String* head();

 private:
  std::string headBytes();

  static HTTPResponse* errorResponse(int code);

  int status_;
  String statusText_;
  String locationLine_;
  String lengthLine_;
  String typeLine_;
  std::string body_;
  int file_;
  int bytesSent_;
  bool keepAlive_ = false;
};

}  // namespace vel
