// Exception is the one error type of the server. It is always thrown as a
// pointer to a heap object (`throw new Exception(...)`) and deleted by
// whoever catches it; hold a caught pointer in a std::unique_ptr so no path
// leaks it. It carries a message and an optional detail: HTML advice for
// the operator that the status page shows.
#pragma once

#include "core/String.h"

namespace vel {

class Exception {
 public:
  // The message is formatted printf-style into 4096 bytes (cut to 4095
  // characters). Never pass outside text as the format: use "%s".
  explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Copies the text; a temporary chain is released afterwards.
  explicit Exception(String& message);
  explicit Exception(const String& message);

  // Formats the detail (4096 bytes) and returns this exception, so that
  // `throw (new Exception(...))->setDetail(...)` reads as one expression.
  Exception* setDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  String& getMessage() { return message_; }
  String& getDetail() { return detail_; }
  // The message as NUL-terminated text, valid until the next call.
  const char* what() { return message_.c_str(); }

 private:
  String message_;
  String detail_;
};

}  // namespace vel
