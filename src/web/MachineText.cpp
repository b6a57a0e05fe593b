#include "web/MachineText.h"

#include <cstdio>

#include "burn/DriveTable.h"

namespace vel {

namespace {

// The length of the valid UTF-8 sequence at `p` (2 to 4), or 0.
int utf8SequenceLength(const unsigned char* p) {
  int length = 0;
  unsigned int lowest = 0;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  unsigned int code = p[0] & (0x3F >> (length - 1));
  for (int i = 1; i < length; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (length > 2 && code < lowest) return 0;
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Appends what starts at `p`: a valid UTF-8 sequence as it is, any other
// byte of 0x80 and above as the UTF-8 form of its Latin-1 character.
// Returns the bytes used.
int appendNonASCII(std::string& out, const unsigned char* p) {
  int length = utf8SequenceLength(p);
  if (length > 0) {
    out.append(reinterpret_cast<const char*>(p), length);
    return length;
  }
  out += static_cast<char>(0xC0 | (p[0] >> 6));
  out += static_cast<char>(0x80 | (p[0] & 0x3F));
  return 1;
}

void appendUnicodeEscape(std::string& out, unsigned char byte) {
  char escape[8];
  snprintf(escape, sizeof escape, "\\u%04x", byte);
  out += escape;
}

}  // namespace

namespace {

// Appends `text`, its bytes of 0x80 and above as UTF-8, each other byte
// as `escapeASCII` appends it.
template <typename Escape>
void appendUTF8(std::string& out, const char* text, Escape escapeASCII) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  while (*p != '\0') {
    if (*p >= 0x80) {
      p += appendNonASCII(out, p);
    } else {
      escapeASCII(out, *p++);
    }
  }
}

}  // namespace

void appendJSONString(std::string& out, const char* text) {
  out += '"';
  appendUTF8(out, text, [](std::string& to, unsigned char byte) {
    if (byte == '"' || byte == '\\') {
      to += '\\';
      to += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F || byte == '<' || byte == '>' || byte == '&') {
      appendUnicodeEscape(to, byte);
    } else {
      to += static_cast<char>(byte);
    }
  });
  out += '"';
}

void appendLabelValue(std::string& out, const char* text) {
  appendUTF8(out, text, [](std::string& to, unsigned char byte) {
    if (byte == '\\' || byte == '"') {
      to += '\\';
      to += static_cast<char>(byte);
    } else if (byte == '\n') {
      to += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      to += ' ';
    } else {
      to += static_cast<char>(byte);
    }
  });
}

const int kWriterStateList[7] = {kDriveFree,    kDriveReserved, kDriveBlanking, kDriveMakingImage,
                                 kDriveWriting, kDriveFixating, kDriveVerifying};
const int kReaderStateList[3] = {kDriveFree, kDriveReserved, kDriveCopying};

const char* driveStateName(int state) {
  static const char* const kNames[] = {"free",    "reserved", "blanking",  "making_image",
                                       "writing", "fixating", "verifying", "reading"};
  return state >= 0 && state < 8 ? kNames[state] : "unknown";
}

}  // namespace vel
