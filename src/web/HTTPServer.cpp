#include "web/HTTPServer.h"

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/ConnectionHandlers.h"
#include "daemon/Socket.h"

namespace vel {

namespace {

constexpr int kMaxWordLength = 1024;

}  // namespace

bool HTTPServer::readMethod(String& method, int* next) {
  BufferedInputStream* input = socket_->getInputStream();
  int c = input->read();
  // Blanks and control characters before the word are skipped; a line end
  // or the end of input means there is no method.
  while (c >= 0 && c <= 32 && c != '\r' && c != '\n') c = input->read();
  if (c < 0 || c == '\r' || c == '\n') return false;
  int length = 0;
  char word[kMaxWordLength + 1];
  if (c == ':' || c == ',') {
    word[length++] = static_cast<char>(c);
  } else {
    while (c > 32 && c != ':' && c != ',' && length < kMaxWordLength) {
      word[length++] = static_cast<char>(c);
      c = input->read();
    }
  }
  word[length] = '\0';
  method = word;
  *next = c;
  return true;
}

void HTTPServer::run() {
  logger.verbose("HTTPServer::run() start %d", socket_->getDescriptor());
  String method;
  int next = -1;
  if (!readMethod(method, &next)) throw new Exception("method expected");
  if (method.equalsIgnoreCase("VelP")) {
    // The rest of the first line is dropped, so its line end is never
    // taken for an empty command. What the client sent behind that line
    // and this side already buffered is not handed on: the session reads
    // the socket afresh.
    BufferedInputStream* input = socket_->getInputStream();
    while (next >= 0 && next != '\n') next = input->read();
    serveCommandSession(socket_);
  } else {
    // Requests for web pages are answered once the web pages exist; until
    // then the connection is closed without an answer.
    logger.log(2, String::empty + "HTTPServer: request <" + method + "> from " +
                      socket_->getPeerName() + " not served, closing");
  }
  logger.verbose("HTTPServer::run() end");
}

}  // namespace vel
