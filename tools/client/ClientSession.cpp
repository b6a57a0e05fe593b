/*
 * Opens the conversation with the server and prepares it for commands. The constructor connects,
 * announces the protocol, then logs in; both of these exchanges go through require, so the first
 * ERR reply throws and no session object results. encoding_ is set in the initializer list because
 * logIn already encodes its arguments with it. The password is settled before the login line is
 * sent: the given one, else a hidden prompt.
 */
#include "ClientSession.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "ClientError.h"

namespace vel::client {

namespace {

// Falls back to "user" when the account has no entry or an empty name, so the user line does not
// lack one.
std::string localUserName() {
  struct passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_name[0] != '\0') return entry->pw_name;
  return "user";
}

std::string systemName() {
  struct utsname names;
  return uname(&names) == 0 ? names.sysname : "unknown";
}

// Reads one line from the terminal with echo off.
std::string promptHidden(const std::string& prompt) {
  // Opens the terminal itself, so the prompt stays out of redirected standard output.
  FILE* tty = fopen("/dev/tty", "r+");
  if (tty == nullptr) return "";
  fputs(prompt.c_str(), tty);
  fflush(tty);
  struct termios saved, quiet;
  bool echoOff = tcgetattr(fileno(tty), &saved) == 0;
  if (echoOff) {
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards type-ahead, so keys pressed before the prompt do not become part of
    // the password.
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char line[512] = "";
  if (fgets(line, sizeof line, tty) == nullptr) line[0] = '\0';
  if (echoOff) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  fputs("\n", tty);
  fclose(tty);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string passwordFor(const ClientOptions& options) {
  if (options.passwordGiven) return options.password;
  if (isatty(STDIN_FILENO)) return promptHidden("Password for " + options.user + ": ");
  throw ClientError(kExitUsage, "no password for " + options.user +
                                    ": give -p, set VELCLIENT_PASSWORD or run on a terminal");
}

ClientSession::ClientSession(const ClientOptions& options)
    : connection_(std::make_unique<Connection>(options.host, options.port)),
      encoding_(options.byteNames ? NameEncoding::kBytes : NameEncoding::kUtf8) {
  require("setProtocol " + std::to_string(kProtocolVersion));
  logIn(options);
}

void ClientSession::logIn(const ClientOptions& options) {
  if (!options.user.empty()) {
    std::string password = passwordFor(options);
    // promptHidden returns an empty string when it cannot open the terminal or input ends; that
    // stops here instead of reaching the server.
    if (password.empty()) throw ClientError(kExitUsage, "empty password for " + options.user);
    require("login " + encode(options.user) + " " + encode(password));
  }
  // Logged in or not: the server's page and statistics name the person
  // at this machine.
  require("system " + encode(systemName()));
  require("user noID " + encode(localUserName()));
}

std::string ClientSession::require(const std::string& line,
                                   const Connection::LineHandler& onLine) {
  Reply reply = connection_->command(line, onLine);
  if (!reply.ok) throw ClientError(kExitFailed, reply.text);
  return reply.text;
}

void ClientSession::quit() {
  try {
    connection_->command("quit");
  } catch (const ClientError&) {
  }
}

}  // namespace vel::client
