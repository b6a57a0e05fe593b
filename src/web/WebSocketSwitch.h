// The switch from HTTP to the WebSocket transport on the main port:
// "GET /Quillon/velp" with "Upgrade: websocket" and version 13 is answered
// "101 Switching Protocols" (accept key from libcrypto's SHA-1 and base64)
// and the connection then carries a command session through a
// WebSocketBridge, run by the same runner as the method "VelP".
//
// The Origin header must name this server (the scheme's host and port equal
// to the request's Host) or one of the origins of the setting
// "webSocketOrigins" (blank- or comma-separated, empty by default);
// another origin gets 403, so a page of another site cannot make a
// visitor's browser drive the server. Without Origin (no browser) the
// switch is made. A bad handshake gets 400, another version 426.
//
// Free functions on the connection thread; nothing is kept.
#pragma once

#include <string>

namespace vel {

class HTTPRequest;
class PrintWriter;
class Socket;

// The request path of the switch.
extern const char kWebSocketPath[];

// Whether the request asks for a WebSocket (an Upgrade header naming it).
bool wantsWebSocket(const HTTPRequest& request);

// The Sec-WebSocket-Accept value for a client's key.
std::string webSocketAcceptKey(const std::string& key);

// Whether a browser page of `origin` may open the switch of a server the
// request reached as `hostAndPort`, with the extra origins `allowed`.
bool webSocketOriginAllowed(const std::string& origin, const std::string& hostAndPort,
                            const std::string& allowed);

// Answers the handshake and, when it succeeds, runs `runSession` on the
// bridged session socket until the session ends. Returns the HTTP status
// answered (101 after a session).
int serveWebSocket(Socket* socket, HTTPRequest& request, PrintWriter& writer, void (*runSession)(Socket*));

}  // namespace vel
