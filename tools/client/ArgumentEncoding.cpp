/*
 * Encodes a name into one word of printable ASCII and decodes a listed word back into bytes, each
 * in a single pass from left to right. Encoding takes one character code at a time, from a whole
 * UTF-8 sequence or a single byte, and writes it plain or as an escape; decoding reads the hex
 * digits of an escape and writes the code as UTF-8. The two are not exact inverses: in byte mode
 * the byte E9 goes out as %E9, which decodes to the two bytes C3 A9.
 */
#include "ArgumentEncoding.h"

#include <cstdio>

namespace vel::client {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length and code of the UTF-8 sequence at `i`, or 0 when none starts
// there (a lone or malformed byte). Overlong forms are not sequences.
int utf8Sequence(const std::string& s, size_t i, unsigned* code) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 are left out because they could only start overlong forms of ASCII codes.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && isContinuation(at(1))) {
    *code = ((c & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && isContinuation(at(1)) &&
      isContinuation(at(2))) {
    unsigned value = ((c & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    // E0 9F BF gives 7FF, which fits in two bytes; returning 0 makes the caller send the three
    // bytes one by one.
    if (value < 0x800) return 0;
    *code = value;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && i + 3 < s.size() && isContinuation(at(1)) &&
      isContinuation(at(2)) && isContinuation(at(3))) {
    *code = 0x10000;  // any code above U+FFFF
    return 4;
  }
  return 0;
}

void appendCode(std::string& out, unsigned code) {
  char piece[8];
  if (code >= 0x21 && code <= 0x7E && code != '%') {
    out += static_cast<char>(code);
    return;
  }
  // A blank becomes %20 and the code 20AC becomes %u20AC. Four digits are enough because
  // encodeArgument has already refused codes above FFFF.
  snprintf(piece, sizeof piece, code <= 0xFF ? "%%%02X" : "%%u%04X", code);
  out += piece;
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at `i`, or -1.
long hexAt(const std::string& s, size_t i, int digits) {
  if (i + static_cast<size_t>(digits) > s.size()) return -1;
  long value = 0;
  for (int k = 0; k < digits; k++) {
    int d = hexValue(s[i + static_cast<size_t>(k)]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

std::string encodeArgument(const std::string& name, NameEncoding encoding) {
  std::string out;
  out.reserve(name.size() * 3);
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0) throw std::invalid_argument("a name contains a NUL character");
    // When no sequence is found, the code stays the byte's own value and the loop moves on by one
    // byte.
    unsigned code = c;
    int length = encoding == NameEncoding::kUtf8 ? utf8Sequence(name, i, &code) : 0;
    if (code > 0xFFFF) {
      throw std::invalid_argument("\"" + name +
                                  "\" contains a character above U+FFFF, which the protocol "
                                  "cannot carry");
    }
    appendCode(out, code);
    i += length > 0 ? static_cast<size_t>(length) : 1;
  }
  return out;
}

std::string decodeListedName(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); i++) {
    long code = -1;
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == 'u') {
      code = hexAt(word, i + 2, 4);
      // Skips the "u" and four digits; the loop's own step passes the percent sign.
      if (code >= 0) i += 5;
    } else if (word[i] == '%') {
      code = hexAt(word, i + 1, 2);
      if (code >= 0) i += 2;
    }
    // A percent sign without enough hex digits is kept, so "%zz" comes out unchanged.
    if (code < 0) {
      out += word[i];
    } else {
      appendUtf8(out, static_cast<unsigned>(code));
    }
  }
  return out;
}

}  // namespace vel::client
