// Mailer hands a one-line message to the system's "mail" program, found
// through PATH. No shell is involved: the subject and the address are
// separate arguments of the program and the body goes to its standard
// input, so no part of a client's text is ever interpreted. Used by the
// account creation and the error mail of the statistics; stateless, any
// thread.
#pragma once

namespace vel {

class Mailer {
 public:
  // Runs "mail -s <subject> <address>" with `body` on its standard input
  // and waits for it. True when the program ran and ended with status 0;
  // false when it could not be started or failed.
  static bool send(const char* address, const char* subject, const char* body);
};

}  // namespace vel
