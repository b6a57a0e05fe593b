/*
 * Converts text between the client's escaped form and plain bytes, and makes names fit for use in
 * paths. A command line is first split into words, and a word is decoded only afterwards, so an
 * escaped blank cannot split an argument. Decoding works in place, while the functions that return
 * a String build a new one.
 */
#include "protocol/Escapes.h"

#include <cstring>

#include "core/Exception.h"
#include "core/String.h"

namespace vel {

namespace {

// Returns -1 for the terminating NUL as well, which stops hexNumber before it reads past the end
// of a word.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at `text`, or -1.
int hexNumber(const char* text, int digits) {
  int value = 0;
  for (int i = 0; i < digits; i++) {
    int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Writes the character `code` (1..0xFFFF) at `out`; returns the new end.
char* putCode(char* out, int code, bool useUTF8) {
  // Code 0xE9 becomes the bytes C3 A9 with useUTF8 and the single byte E9 without it; 0x20AC
  // without it becomes "_".
  if (code < 128) {
    *out++ = static_cast<char>(code);
  } else if (useUTF8 && code <= 0x7FF) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (useUTF8) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = code <= 0xFF ? static_cast<char>(code) : '_';
  }
  return out;
}

void decodeBackslashes(char* word) {
  const char* in = word;
  char* out = word;
  while (*in != '\0') {
    if (*in != '\\') {
      *out++ = *in++;
      continue;
    }
    in++;
    // A lone backslash at the end is dropped; stepping over the NUL would read past the word.
    if (*in == '\0') break;
    *out++ = *in == '_' ? ' ' : *in;
    in++;
  }
  *out = '\0';
}

// The write position never overtakes the read position, since "%XX" yields at most two bytes and
// "%uXXXX" at most three.
void decodePercents(char* word, bool useUTF8) {
  const char* in = word;
  char* out = word;
  while (*in != '\0') {
    if (*in != '%') {
      *out++ = *in++;
      continue;
    }
    bool wide = in[1] == 'u';
    const char* digits = in + (wide ? 2 : 1);
    if (*digits == '\0') break;  // "%" or "%u" at the very end is dropped
    // "%41" gives 0x41, an "A". "%zz9" gives -1, so "_" is written, the first "z" is skipped and
    // the result is "_z9".
    int code = hexNumber(digits, wide ? 4 : 2);
    if (code > 0) {
      out = putCode(out, code, useUTF8);
      in = digits + (wide ? 4 : 2);
    } else if (code == 0) {
      *out++ = '_';
      in = digits + (wide ? 4 : 2);
    } else {
      // Not an escape: one "_", the character behind the escape skipped.
      *out++ = '_';
      in = digits + 1;
    }
  }
  *out = '\0';
}

void appendHex(String& out, int value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Takes the highest digit first: 0x20 with two digits appends "2", then "0". String's + appends
  // to its left side, so its result is not used.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out + kDigits[(value >> shift) & 0xF];
}

// The code of the character at `p` and its length in bytes.
int nextCode(const unsigned char* p, int* length) {
  // The tests run from left to right and stop at the first failure, so a NUL inside a cut-off
  // sequence is never passed.
  if (p[0] >= 0xC2 && p[0] <= 0xDF && p[1] >= 0x80 && p[1] <= 0xBF) {
    *length = 2;
    return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (p[0] >= 0xE1 && p[0] <= 0xEF && p[1] >= 0xA0 && p[1] <= 0xBF && p[2] >= 0x80 &&
      p[2] <= 0xBF) {
    *length = 3;
    return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  *length = 1;
  // A byte that starts no accepted sequence counts as its own code, so the caller always moves on.
  return p[0];
}

}  // namespace

void decodeArgument(char* word, int protocol, bool useUTF8) {
  if (protocol <= 3) {
    decodeBackslashes(word);
  } else {
    decodePercents(word, useUTF8);
  }
}

String* escapeName(const char* name) {
  String* out = new String();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  while (*p != '\0') {
    int length;
    int code = nextCode(p, &length);
    p += length;
    // The range leaves out the blank, which becomes "%20", and "%" is escaped so that it can only
    // mean the start of an escape.
    if (code >= 0x21 && code <= 0x7E && code != '%') {
      *out + static_cast<char>(code);
    } else if (code <= 0xFF) {
      *out + '%';
      appendHex(*out, code, 2);
    } else {
      *out + "%u";
      appendHex(*out, code, 4);
    }
  }
  return out;
}

void checkPath(const char* name) {
  const char* p = name;
  while (*p != '\0') {
    while (*p == '/') p++;
    const char* end = p;
    while (*end != '\0' && *end != '/') end++;
    // Only a whole component counts: "a//.." is refused, while "a/..b" and "..." pass.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') throw new Exception("file name contains /../");
    p = end;
  }
}

String* pathComponent(const char* name) {
  String* out = new String();
  bool onlyDots = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++) {
    char c = (*p == '/' || *p < 32 || *p == 127) ? '_' : static_cast<char>(*p);
    // Tests the character after replacement, so "/." becomes "_." and does not count as dots only.
    if (c != '.') onlyDots = false;
    *out + c;
  }
  // An empty name becomes "_" and ".." becomes "__"; "..." is kept, having no special meaning in a
  // path.
  if (out->length() == 0) {
    *out + '_';
  } else if (onlyDots && out->length() <= 2) {
    *out = out->length() == 1 ? "_" : "__";
  }
  return out;
}

int splitCommandLine(const char* line, char* words, int wordSize, int maxWords) {
  int count = 0;
  const char* p = line;
  while (count < maxWords) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    if (*p == '\0') break;
    size_t n = strcspn(p, " \t\n\v\f\r");
    // With wordSize 8, "burnSession" is stored as "burnSes", but p still moves on by all 11
    // characters, so the cut-off rest is not taken for another word.
    size_t kept = n < static_cast<size_t>(wordSize - 1) ? n : static_cast<size_t>(wordSize - 1);
    char* word = words + static_cast<size_t>(count) * wordSize;
    memcpy(word, p, kept);
    word[kept] = '\0';
    count++;
    p += n;
  }
  // Keeps words of an earlier line in the same buffer from being read as arguments of this one.
  for (int i = count; i < maxWords; i++) words[static_cast<size_t>(i) * wordSize] = '\0';
  return count;
}

}  // namespace vel
