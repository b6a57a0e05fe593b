// The HTTP request head on any bytes, as a browser's connection delivers
// them (cut off wherever the bytes end): the tokenizer and the head parser
// read them from a buffered stream, with the server's limits and with a
// byte limit small enough for short inputs to reach it; then the URI it
// found, and the
// bytes themselves as a URI, go through the path normalisation and the
// refusal rules. Checks what the parser and the normalisation promise: a
// GET or HEAD has its URI and protocol, at most 20 languages are kept,
// and a normalised path starts with "/" and holds no ".." component.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "core/BufferedInputStream.h"
#include "core/String.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

using namespace vel;

namespace {

// The capacity of a socket's input buffer.
constexpr int kInputCapacity = 4096;

void checkNormalised(const String& uri) {
  std::unique_ptr<String> normal(HTTPServer::normalise(uri));
  if (normal == nullptr) return;
  const char* text = normal->c_str();
  size_t pathLength = strcspn(text, "?");
  if (text[0] != '/') abort();
  for (size_t start = 1; start < pathLength;) {
    size_t end = start + strcspn(text + start, "/?");
    if (end > pathLength) end = pathLength;
    if (end - start == 2 && strncmp(text + start, "..", 2) == 0) abort();
    start = end + 1;
  }
  HTTPServer::isAllowed(*normal);
}

void parseHead(const uint8_t* data, size_t size, int byteLimit) {
  BufferedInputStream input(fuzz::asDescriptor(data, size), kInputCapacity);
  fuzz::tolerating([&] {
    HTTPRequest request(&input, HTTPRequest::kHeadTimeLimitMs, byteLimit);
    if (request.method.length() == 0) abort();
    if (request.languages.count() > AcceptLanguage::kMaxEntries) abort();
    if (!request.isGetOrHead()) return;
    if (request.uri.length() == 0 || request.protocol.length() == 0) abort();
    HTTPRequest copy(request);
    if (!copy.uri.equals(request.uri.c_str())) abort();
    checkNormalised(request.uri);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseHead(data, size, HTTPRequest::kHeadByteLimit);
  parseHead(data, size, 200);
  String uri(fuzz::textOf(data, size).c_str());
  checkNormalised(uri);
  return 0;
}
