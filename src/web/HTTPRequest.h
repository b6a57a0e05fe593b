// HTTPRequest is one parsed request head: the method, URI and protocol of
// the request line, the host named by the Host header (without its port)
// and the browser's Accept-Language entries. It is read from the socket's
// buffered input by a StreamTokenizer; reading stops after the method when
// the method is neither GET nor HEAD.
//
// The head must arrive within kHeadTimeLimitMs and stay within
// kHeadByteLimit bytes; a peer that sends part of a head and then nothing
// gets an exception, not a thread held for ever. One owner thread.
#pragma once

#include <string>

#include "core/String.h"
#include "web/AcceptLanguage.h"

namespace vel {

class BufferedInputStream;

// The headers of a WebSocket opening handshake, as sent (empty when
// absent). `hostAndPort` is the whole Host value, port included.
struct WebSocketHeaders {
  std::string upgrade;
  std::string connection;
  std::string key;
  std::string version;
  std::string origin;
  std::string hostAndPort;
};

class HTTPRequest {
 public:
  // Limits for reading a head: the whole head within 15 seconds of its
  // first byte, at most 64 KB (a browser's head with its cookies takes a
  // few KB).
  static constexpr int kHeadTimeLimitMs = 15000;
  static constexpr int kHeadByteLimit = 65536;
  // Further tokens of a header line that are used; the rest are dropped.
  static constexpr int kMaxHeaderTokens = 1000;

  // Reads and parses one head. Throws Exception* "method expected", "URI
  // expected", "protocol expected", "EOL expected", ": expected", "end of
  // input in a header value", or the tokenizer's limit errors.
  explicit HTTPRequest(BufferedInputStream* input, int timeLimitMs = kHeadTimeLimitMs,
                       int byteLimit = kHeadByteLimit);
  HTTPRequest(const HTTPRequest& other);
  HTTPRequest& operator=(const HTTPRequest& other);

  // True for GET and HEAD (any case): only those carry a URI.
  bool isGetOrHead() const;
  // Whether the client asks to keep the connection for further requests:
  // an HTTP/1.1 request without "close" in its Connection header.
  // HTTP/1.0 requests never do here, "Connection: keep-alive" or not.
  bool asksToKeepAlive() const;

  String method;
  String uri;
  String protocol;
  String host;
  AcceptLanguage languages;
  // The Connection header's value as read (words joined by blanks; empty
  // without one), and whether a Content-Length other than 0 or a
  // Transfer-Encoding announced a body.
  String connection;
  bool announcesBody = false;
  WebSocketHeaders webSocket;
};

}  // namespace vel
