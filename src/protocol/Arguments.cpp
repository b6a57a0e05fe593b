/*
 * Turns words of a command into numbers. Counts and octal modes share one strict parser, option
 * values use a lenient one, and both leave the output alone on failure.
 */
#include "protocol/Arguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vel {

namespace {

bool parseDigits(const char* word, int base, long long max, long long* value) {
  // strtoll would accept leading blanks and a sign, so the first character must already be a
  // digit; an empty word fails here too.
  if (word[0] < '0' || word[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  long long number = strtoll(word, &end, base);
  if (errno != 0 || *end != '\0' || number < 0 || number > max) return false;
  *value = number;
  return true;
}

}  // namespace

bool parseCount(const char* word, long long max, long long* value) {
  return parseDigits(word, 10, max, value);
}

bool parseMode(const char* word, int* value) {
  long long number;
  if (!parseDigits(word, 8, 07777, &number)) return false;
  *value = static_cast<int>(number);
  return true;
}

bool parseLeadingInt(const char* word, int* value) {
  char* end = nullptr;
  errno = 0;
  long number = strtol(word, &end, 10);
  // "8x" gives 8; "x8" leaves end at word and fails.
  if (end == word || errno != 0 || number < INT_MIN || number > INT_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace vel
