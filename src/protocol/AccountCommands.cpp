#include "protocol/AccountCommands.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/random.h>

#include "core/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/CommandContext.h"
#include "protocol/LoginDelay.h"
#include "protocol/Mailer.h"

namespace vel {

namespace {

// Names of files and directories that the server keeps in the log
// directory next to the users' directories.
const char* const kReservedNames[] = {"CDinfos", "archive", "bin",      "connects", "lineStr",
                                      "log",     "projects", "sessions", "vlog"};
const char* const kReservedParts[] = {".log", ".vlog"};
const char* const kInvalidParts[] = {"-", ":", "/", "\\", ".."};

Accounts& theAccounts(CommandContext& context) {
  Accounts* accounts = context.services().accounts;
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
  // No letter or digit that reads as another (0 O o, 1 l I): 56 symbols,
  // 14 of them about 81 bits.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  constexpr unsigned kSymbols = sizeof kAlphabet - 1;
  // Bytes at or above the largest multiple of the alphabet's size are
  // drawn again, so that every symbol is equally likely.
  constexpr unsigned kUsable = 256 / kSymbols * kSymbols;
  int made = 0;
  while (made < kPasswordLength) {
    unsigned char random[32];
    ssize_t n = getrandom(random, sizeof random, 0);
    if (n <= 0) throw new Exception("cannot make a password");
    for (ssize_t i = 0; i < n && made < kPasswordLength; i++) {
      if (random[i] < kUsable) out[made++] = kAlphabet[random[i] % kSymbols];
    }
  }
  out[made] = '\0';
}

void AccountCommands::login(CommandContext& context, const Command&) {
  // Clients of protocol 2 and older have no accounts.
  if (context.getOptions().protocol > 2) {
    std::string peer = context.getPeerName().c_str();
    LoginDelay& delay = LoginDelay::instance();
    delay.awaitTurn(peer);
    try {
      theAccounts(context).check(context.word(1), context.word(2));
    } catch (Exception*) {
      delay.failed(peer);
      throw;
    }
    delay.succeeded(peer);
    // The account's own ID: the lookup matched ":" in the word as "_", and
    // a user field with ":" would pass for an anonymous owner in the spool.
    std::string id = context.word(1);
    for (char& c : id) {
      if (c == ':') c = '_';
    }
    context.logIn(id.c_str());
  }
  context.sendOK("LOGIN completed");
}

void AccountCommands::changePassword(CommandContext& context, const Command&) {
  context.checkLogin();
  std::unique_ptr<String> encrypted(Accounts::encrypt(context.word(1)));
  theAccounts(context).change(context.getUser().c_str(), encrypted->c_str());
  context.sendOK("%s", "");
}

void AccountCommands::newAccount(CommandContext& context, const Command&) {
  const char* name = context.word(1);
  const char* address = context.word(2);
  checkUserName(name);
  checkAddress(address);
  Accounts& book = theAccounts(context);
  // The account is written only once its password has been mailed, so a
  // failed mail leaves nothing behind; the name is checked before the
  // mail too, and add checks it again.
  book.checkFree(name);
  char clear[kPasswordLength + 1];
  makePassword(clear);
  std::unique_ptr<String> encrypted(Accounts::encrypt(clear));
  std::string body = std::string("User: ") + name + ", Password: " + clear + "\n";
  if (!Mailer::send(address, "Pellinor Account", body.c_str())) {
    throw new Exception(String::empty + "Sending an eMail to " + address + " failed.");
  }
  book.add(name, encrypted->c_str(), address);
  context.sendOK("added");
}

}  // namespace vel
