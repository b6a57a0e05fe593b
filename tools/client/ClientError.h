// The one error type of the client: a message for the user and the exit
// status the program ends with (scripts rely on these numbers).
#pragma once

#include <stdexcept>
#include <string>

namespace vel::client {

enum ExitStatus {
  kExitSuccess = 0,
  kExitFailed = 1,        // the server refused, or the burn failed
  kExitUsage = 2,         // the command line is wrong
  kExitNoConnection = 3,  // the server cannot be reached
  kExitInterrupted = 130  // Ctrl-C ended the client (as a shell reports SIGINT)
};

class ClientError : public std::runtime_error {
 public:
  ClientError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace vel::client
