/*
 * Reads a request head word by word and sorts its header lines into the fields the server later
 * decides by. The constructor takes the request line, then passes each header name to
 * readHeaderValue, which consumes the rest of that line, until a line end comes where a name is
 * due. Each step starts where the one before left the tokenizer, so the order of the reads is the
 * grammar itself.
 */
#include "web/HTTPRequest.h"

#include <strings.h>

#include <cctype>
#include <string>

#include "core/Exception.h"
#include "core/Log.h"
#include "web/StreamTokenizer.h"

namespace vel {

namespace {

void expectWord(StreamTokenizer& tokens, String& into, const char* error) {
  if (tokens.next() != StreamTokenizer::kWord) throw new Exception("%s", error);
  into = tokens.token.c_str();
}

// One header line whose name has been read: the colon, then the value.
bool named(const std::string& name, const char* header) { return strcasecmp(name.c_str(), header) == 0; }

// Where a header of the WebSocket handshake is kept, or null.
std::string* webSocketHeader(HTTPRequest& request, const std::string& name) {
  struct Row {
    const char* name;
    std::string WebSocketHeaders::*field;
  };
  static const Row kRows[] = {
      {"Upgrade", &WebSocketHeaders::upgrade},       {"Connection", &WebSocketHeaders::connection},
      {"Sec-WebSocket-Key", &WebSocketHeaders::key}, {"Sec-WebSocket-Version", &WebSocketHeaders::version},
      {"Origin", &WebSocketHeaders::origin},         {"Host", &WebSocketHeaders::hostAndPort},
  };
  for (const Row& row : kRows) {
    if (named(name, row.name)) return &(request.webSocket.*row.field);
  }
  return nullptr;
}

// Consumes one header line up to its line end. With "Host: myhost:8080" the words are "myhost",
// ":" and "8080": host gets the first alone, while hostAndPort is joined again to "myhost:8080".
void readHeaderValue(StreamTokenizer& tokens, HTTPRequest& request, const std::string& name) {
  if (tokens.next() != StreamTokenizer::kWord || tokens.token != ":") {
    throw new Exception(": expected");
  }
  bool isHost = named(name, "Host");
  bool isLanguage = named(name, "Accept-Language");
  // The value is only logged. Built as bytes: a String grows by a few
  // characters at a time, which makes a long header line slow to join.
  std::string value;
  // The value as sent without its blanks: the tokenizer cuts at colons
  // and commas, which origins and host names hold.
  std::string* joined = webSocketHeader(request, name);
  int type = tokens.next();
  if (type == StreamTokenizer::kWord) {
    value = tokens.token;
    if (joined != nullptr) *joined = value;
    if (isHost) request.host = tokens.token.c_str();
    if (isLanguage) request.languages.add(tokens.token.c_str());
    int further = 0;
    while ((type = tokens.next()) == StreamTokenizer::kWord) {
      // Words past the limit are still read, though not kept, because the next header name can
      // only be found behind this line's end.
      if (further++ >= HTTPRequest::kMaxHeaderTokens) continue;
      value.append(" ").append(tokens.token);
      if (joined != nullptr) joined->append(tokens.token);
      if (isLanguage && tokens.token != ",") request.languages.add(tokens.token.c_str());
    }
  }
  if (type == StreamTokenizer::kEndOfInput) throw new Exception("end of input in a header value");
  if (named(name, "Connection")) request.connection = value.c_str();
  bool isLength = named(name, "Content-Length");
  // Any length but the exact text "0" counts as a body, an empty value included. The body is not
  // read here, so the server closes the connection after such a request rather than take body
  // bytes for the next one.
  if ((isLength && value != "0") || named(name, "Transfer-Encoding")) request.announcesBody = true;
  if (logger.wantsDebug("HTTPRequest")) {
    logger.debug("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
  }
}

}  // namespace

HTTPRequest::HTTPRequest(BufferedInputStream* input, int timeLimitMs, int byteLimit) {
  StreamTokenizer tokens(input, timeLimitMs, byteLimit);
  expectWord(tokens, method, "method expected");
  // The rest of the line is left to the caller, which may switch to another protocol by the method
  // alone.
  if (!isGetOrHead()) return;
  expectWord(tokens, uri, "URI expected");
  expectWord(tokens, protocol, "protocol expected");
  if (tokens.next() != StreamTokenizer::kEndOfLine) throw new Exception("EOL expected");
  for (;;) {
    int type = tokens.next();
    if (type == StreamTokenizer::kEndOfLine) return;
    if (type != StreamTokenizer::kWord) throw new Exception(": expected");
    // Copied, since reading the value puts other words into tokens.token.
    std::string name = tokens.token;
    readHeaderValue(tokens, *this, name);
  }
}

// Lists the fields by hand, as the assignment below does: a new field left out of either would be
// lost in copies without an error.
HTTPRequest::HTTPRequest(const HTTPRequest& other)
    : method(other.method),
      uri(other.uri),
      protocol(other.protocol),
      host(other.host),
      languages(other.languages),
      connection(other.connection),
      announcesBody(other.announcesBody),
      webSocket(other.webSocket) {}

HTTPRequest& HTTPRequest::operator=(const HTTPRequest& other) {
  method = other.method;
  uri = other.uri;
  protocol = other.protocol;
  host = other.host;
  languages = other.languages;
  connection = other.connection;
  announcesBody = other.announcesBody;
  webSocket = other.webSocket;
  return *this;
}

bool HTTPRequest::asksToKeepAlive() const {
  if (!protocol.equalsIgnoreCase("HTTP/1.1")) return false;
  std::string words = String(connection).c_str();
  for (char& c : words) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The value's words are separated by blanks, its commas words of their own.
  size_t start = 0;
  // Compares whole words: "keep-alive , close" is cut into "keep-alive", "," and "close", and the
  // last one refuses; "closed" would not.
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    if (words.compare(start, end - start, "close") == 0) return false;
    start = end + 1;
  }
  return true;
}

bool HTTPRequest::isGetOrHead() const {
  return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD");
}

}  // namespace vel
