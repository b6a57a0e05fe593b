#include "core/Exception.h"

#include <cstdarg>
#include <cstdio>

namespace vel {

namespace {

constexpr int kFormatSize = 4096;

}  // namespace

Exception::Exception(const char* format, ...) {
  char text[kFormatSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  message_ = text;
}

Exception::Exception(String& message) {
  message_.assignQuietly(message);
  if (message.isTemporary()) String::free(&message);
}

Exception::Exception(const String& message) { message_.assignQuietly(message); }

Exception* Exception::setDetail(const char* format, ...) {
  char text[kFormatSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  detail_ = text;
  return this;
}

}  // namespace vel
