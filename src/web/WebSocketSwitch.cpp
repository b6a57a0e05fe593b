/*
 * Decides whether an HTTP request may become a WebSocket connection and, if so, runs a command
 * session over it. serveWebSocket checks path, version, key and origin in that order and answers
 * with an HTTP error at the first that fails. After the 101 reply it gives the socket's descriptor
 * and any bytes already read to a WebSocketBridge, runs the session on the descriptor the bridge
 * returns, and finishes the bridge last. Header words and origins are compared in lower case.
 */
#include "web/WebSocketSwitch.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/WebSocketBridge.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

namespace vel {

const char kWebSocketPath[] = "/Quillon/velp";

namespace {

// The fixed text the WebSocket standard has a server append to the client's key; with another
// value clients would reject the accept key.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string text) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which would be
  // undefined.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool containsWord(const std::string& list, const char* word) {
  // `word` must be given in lower case, as only the list is lowered; the substring search finds
  // "upgrade" in "keep-alive, Upgrade".
  return lower(list).find(word) != std::string::npos;
}

// A key is the base64 form of 16 bytes: 22 characters and "==".
bool validKey(const std::string& key) {
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; i++) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (!isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

struct Authority {
  std::string host;
  std::string port;
};

// "host[:port]" (an IPv6 host in brackets), the port defaulting to
// `defaultPort`.
Authority authorityOf(const std::string& text, const char* defaultPort) {
  Authority a;
  size_t close = text.rfind(']');
  size_t colon = text.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address: "[::1]" stays whole, while
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    a.host = text.substr(0, colon);
    a.port = text.substr(colon + 1);
  } else {
    a.host = text;
  }
  if (a.port.empty()) a.port = defaultPort;
  a.host = lower(a.host);
  return a;
}

bool listed(const std::string& origin, const std::string& allowed) {
  std::string wanted = lower(origin);
  size_t start = 0;
  while (start < allowed.size()) {
    size_t end = allowed.find_first_of(" ,\t", start);
    if (end == std::string::npos) end = allowed.size();
    // An entry must match as a whole, not as a prefix. In "a, b" the blank after the comma leaves
    // an empty piece, which end > start skips.
    if (end > start && lower(allowed.substr(start, end - start)) == wanted) return true;
    start = end + 1;
  }
  return false;
}

void answer(PrintWriter& writer, int status, const char* reason, const char* extra) {
  std::string body = std::to_string(status) + " " + reason + "\n";
  // `extra` is either empty or complete header lines, each with its own line end, because
  // Content-Type follows directly.
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                     "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  writer.write(text.data(), 0, static_cast<int>(text.size()));
}

std::string allowedOrigins() {
  try {
    return status.config().getActiveValue("webSocketOrigins").c_str();
  } catch (Exception* e) {
    // Without a readable setting the list counts as empty, so a browser page must then come from
    // this server itself.
    delete e;
    return "";
  }
}

// The bytes the HTTP side had read beyond the head.
std::string earlyBytes(BufferedInputStream* input) {
  std::string early;
  // The count is taken once, before the first read, so the loop takes just what is buffered and
  // does not go on to wait for the client.
  for (int left = input->buffered(); left > 0; left--) early += static_cast<char>(input->read());
  return early;
}

}  // namespace

bool wantsWebSocket(const HTTPRequest& request) {
  return request.method.equals("GET") && containsWord(request.webSocket.upgrade, "websocket");
}

std::string webSocketAcceptKey(const std::string& key) {
  std::string whole = key + kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(whole.data(), whole.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw new Exception("WebSocket: SHA-1 failed");
  }
  // Base64 turns each 3 bytes begun into 4 characters, plus a closing zero that EVP_EncodeBlock
  // leaves out of its result: the 20 bytes of SHA-1 give 28.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(written));
}

bool webSocketOriginAllowed(const std::string& origin, const std::string& hostAndPort,
                            const std::string& allowed) {
  if (origin.empty()) return true;
  // Looked up before the scheme is examined, so the setting can also admit origins that are
  // neither http nor https.
  if (listed(origin, allowed)) return true;
  const char* defaultPort = nullptr;
  std::string rest;
  if (lower(origin).rfind("http://", 0) == 0) {
    defaultPort = "80";
    rest = origin.substr(7);
  } else if (lower(origin).rfind("https://", 0) == 0) {
    defaultPort = "443";
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.find('/') != std::string::npos || hostAndPort.empty()) return false;
  Authority page = authorityOf(rest, defaultPort);
  Authority server = authorityOf(hostAndPort, defaultPort);
  return page.host == server.host && page.port == server.port;
}

int serveWebSocket(Socket* socket, HTTPRequest& request, PrintWriter& writer, void (*runSession)(Socket*)) {
  const WebSocketHeaders& h = request.webSocket;
  std::unique_ptr<String> path(HTTPServer::normalise(request.uri));
  if (path == nullptr || !path->equals(kWebSocketPath)) {
    answer(writer, 404, "Not Found", "");
    return 404;
  }
  if (h.version != "13") {
    answer(writer, 426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
    return 426;
  }
  if (!containsWord(h.connection, "upgrade") || !validKey(h.key)) {
    answer(writer, 400, "Bad Request", "");
    return 400;
  }
  if (!webSocketOriginAllowed(h.origin, h.hostAndPort, allowedOrigins())) {
    logger.log(1, String::empty + "WebSocket " + socket->getPeerName() + ": origin <" + h.origin.c_str() +
                      "> refused");
    answer(writer, 403, "Forbidden", "");
    return 403;
  }
  // From here on the connection no longer speaks HTTP, so every check that answers with an error
  // has to come before.
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      webSocketAcceptKey(h.key) + "\r\n\r\n";
  writer.write(reply.data(), 0, static_cast<int>(reply.size()));
  String& peer = socket->getPeerName();
  // A client may send frames right behind its request head; those bytes sit in the HTTP input
  // buffer and not in the descriptor, so they are handed over separately.
  WebSocketBridge bridge(socket->getDescriptor(), earlyBytes(socket->getInputStream()), peer.c_str());
  int sessionEnd = bridge.start();
  if (sessionEnd < 0) {
    logger.log(1, "WebSocket: no socket pair for the session");
    // The 101 has already been written, so no error status can follow.
    return 101;
  }
  {
    // The inner block destroys the session socket before bridge.finish() is called.
    Socket session(sessionEnd);
    session.setPeerName(peer.c_str());
    session.setCarrier(socket);
    if (runSession != nullptr) runSession(&session);
  }
  bridge.finish();
  return 101;
}

}  // namespace vel
