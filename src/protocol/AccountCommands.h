// The account commands: login, changePassword and newAccount. The
// dispatcher masks the password word in the line it logs; the handlers
// see it in the clear and store only its encrypted form. A failed login
// delays the peer's next one (LoginDelay). newAccount makes up a password
// and mails it to the address given; the account is written once the
// mail has gone. Handlers of the command
// table, run on the connection's thread; the accounts file is guarded by
// the Accounts object.
#pragma once

namespace vel {

class CommandContext;
struct Command;

class AccountCommands {
 public:
  static void login(CommandContext& context, const Command& command);
  static void changePassword(CommandContext& context, const Command& command);
  static void newAccount(CommandContext& context, const Command& command);

  // Throws "reserved user name" or "invalid user name" unless `name` may
  // name a new account.
  static void checkUserName(const char* name);
  // Throws "invalid eMail address" for an address that the mail program
  // could take for an option or that holds control characters.
  static void checkAddress(const char* address);
  static constexpr int kPasswordLength = 14;
  // kPasswordLength letters and digits from the system's random source,
  // into `out` (at least kPasswordLength + 1 bytes).
  static void makePassword(char* out);
};

}  // namespace vel
