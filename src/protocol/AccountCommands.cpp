#include "protocol/AccountCommands.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/random.h>

#include "core/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/Mailer.h"
#include "protocol/Server.h"

namespace vel {

namespace {

// Names of files and directories that the server keeps in the log
// directory next to the users' directories.
const char* const kReservedNames[] = {"CDinfos", "archive", "bin",      "connects", "lineStr",
                                      "log",     "projects", "sessions", "vlog"};
const char* const kReservedParts[] = {".log", ".vlog"};
const char* const kInvalidParts[] = {"-", ":", "/", "\\", ".."};

Accounts& theAccounts(Server& server) {
  Accounts* accounts = server.services().accounts;
  if (accounts == nullptr) throw new Exception("The accounts are not available.");
  return *accounts;
}

bool hasControlCharacter(const char* text, bool blankToo) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
    if (*p < 32 || *p == 127 || (blankToo && *p == ' ')) return true;
  }
  return false;
}

}  // namespace

void AccountCommands::checkUserName(const char* name) {
  for (const char* reserved : kReservedNames) {
    if (strcmp(name, reserved) == 0) throw new Exception("reserved user name");
  }
  for (const char* part : kReservedParts) {
    if (strstr(name, part) != nullptr) throw new Exception("reserved user name");
  }
  for (const char* part : kInvalidParts) {
    if (strstr(name, part) != nullptr) throw new Exception("invalid user name");
  }
  // A line feed would start a forged line in the accounts file; a blank
  // or control character has no place in a name that becomes a directory.
  // A leading "#" would make the new line a comment that can neither log
  // in nor be removed again.
  if (hasControlCharacter(name, true) || name[0] == '#') throw new Exception("invalid user name");
}

void AccountCommands::checkAddress(const char* address) {
  if (address[0] == '-' || hasControlCharacter(address, false)) {
    throw new Exception("invalid eMail address");
  }
}

void AccountCommands::makePassword(char* out) {
  unsigned char random[8];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n <= 0) throw new Exception("cannot make a password");
    got += static_cast<size_t>(n);
  }
  // 256 is not a multiple of 26; the slight bias toward the first letters
  // does not matter for eight letters mailed to the user.
  for (size_t i = 0; i < sizeof random; i++) out[i] = static_cast<char>('A' + random[i] % 26);
  out[sizeof random] = '\0';
}

void AccountCommands::login(Server& server, const Command&) {
  // Clients of protocol 2 and older have no accounts.
  if (server.getOptions().protocol > 2) {
    theAccounts(server).check(server.word(1), server.word(2));
    // The account's own ID: the lookup matched ":" in the word as "_", and
    // a user field with ":" would pass for an anonymous owner in the spool.
    std::string id = server.word(1);
    for (char& c : id) {
      if (c == ':') c = '_';
    }
    server.logIn(id.c_str(), server.word(2));
  }
  server.sendOK("LOGIN completed");
}

void AccountCommands::changePassword(Server& server, const Command&) {
  server.checkLogin();
  theAccounts(server).change(server.getUser().c_str(), server.word(1));
  server.sendOK("%s", "");
}

void AccountCommands::newAccount(Server& server, const Command&) {
  const char* name = server.word(1);
  const char* address = server.word(2);
  checkUserName(name);
  checkAddress(address);
  Accounts& book = theAccounts(server);
  char clear[9];
  makePassword(clear);
  std::unique_ptr<String> encrypted(Accounts::encrypt(clear));
  book.add(name, encrypted->c_str(), address);
  std::string body = std::string("User: ") + name + ", Password: " + clear + "\n";
  if (!Mailer::send(address, "Pellinor Account", body.c_str())) {
    book.remove(name);
    throw new Exception(String::empty + "Sending an eMail to " + address + " failed.");
  }
  server.sendOK("added");
}

}  // namespace vel
