// A connection for the burn_output target: the engine's line followers
// send their lines through it as they would to a client (each formatted
// into a bounded buffer, then dropped) and find its medium record and
// options. It holds writer 0 of the drive table. One thread.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "support/QuietConnection.h"

namespace vel::fuzz {

class LineConnection : public test::QuietConnection {
 public:
  LineConnection() { writerIndex = 0; }

  void message(const char*, const char* format, ...) override {
    va_list values;
    va_start(values, format);
    formatLine(format, values);
    va_end(values);
  }
  void sendOK(const char* format, ...) override {
    va_list values;
    va_start(values, format);
    formatLine(format, values);
    va_end(values);
  }

 private:
  void formatLine(const char* format, va_list values) {
    char text[8192];
    vsnprintf(text, sizeof text, format, values);
  }
};

}  // namespace vel::fuzz
