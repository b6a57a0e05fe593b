// ClientSession: a Connection made ready for work: protocol version 4
// announced (the "%" argument escapes, tool lines forwarded), logged in
// with the user's account or named as an anonymous user, and a verb that
// turns an error reply into a ClientError with the server's text. The
// password comes from -p, VELCLIENT_PASSWORD or a prompt on the terminal
// (without echo). One thread; owns its Connection.
#pragma once

#include <memory>
#include <string>

#include "ArgumentEncoding.h"
#include "CommandLine.h"
#include "Connection.h"

namespace vel::client {

constexpr int kProtocolVersion = 4;

class ClientSession {
 public:
  // Connects, announces the protocol and logs in. Throws ClientError.
  explicit ClientSession(const ClientOptions& options);

  Connection& connection() { return *connection_; }
  NameEncoding encoding() const { return encoding_; }
  std::string encode(const std::string& text) const { return encodeArgument(text, encoding_); }
  // Sends `line`; the reply's text on OK, ClientError(kExitFailed) with
  // the server's text on ERR. Other lines go to `onLine`.
  std::string require(const std::string& line, const Connection::LineHandler& onLine = {});
  // Ends the conversation politely (errors are ignored).
  void quit();

 private:
  void logIn(const ClientOptions& options);

  std::unique_ptr<Connection> connection_;
  NameEncoding encoding_;
};

// The password for `user`: the given one, else a prompt on the terminal.
// Throws ClientError(kExitUsage) when there is neither.
std::string passwordFor(const ClientOptions& options);

}  // namespace vel::client
