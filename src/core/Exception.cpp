/*
 * Builds the message and the detail through one shared formatter that goes by way of a stack
 * buffer, while the String constructors copy finished text without formatting it.
 */
#include "core/Exception.h"

#include <cstdarg>
#include <cstdio>

namespace vel {

namespace {

constexpr int kFormatSize = 4096;

// The printf-style text of an exception's message or detail, cut to 4095
// characters.
void formatInto(String& target, const char* format, va_list args) {
  char text[kFormatSize];
  // vsnprintf ends even cut text with a NUL, so the assignment below can read it as a C string.
  vsnprintf(text, sizeof text, format, args);
  target = text;
}

}  // namespace

Exception::Exception(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatInto(message_, format, args);
  va_end(args);
}

Exception::Exception(String& message) {
  message_.assignQuietly(message);
  // Freed only after the copy above has read it.
  if (message.isTemporary()) String::free(&message);
}

Exception::Exception(const String& message) { message_.assignQuietly(message); }

Exception* Exception::setDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatInto(detail_, format, args);
  va_end(args);
  return this;
}

}  // namespace vel
