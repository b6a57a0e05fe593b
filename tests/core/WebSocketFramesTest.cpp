// The WebSocket frame reader on a table of client frames: sizes at the
// length-encoding edges, fragmented messages with control frames between
// the fragments, masked and unmasked frames, and every fault with the
// close code it must give. Each case is fed whole and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/WebSocketFrames.h"

namespace vel {
namespace {

using R = WebSocketFrameReader;

// Client frames are built from a table, fed to WebSocketFrameReader, and what its handler received
// is compared with the table. encode() turns a Frame into wire bytes, check() feeds them and Seen
// collects the callbacks. The defaults describe an ordinary frame, final and masked, so a table
// row spells out only what departs from that, in the order of the fields here. The last two tests
// look at ping contents and at the frames the server side builds.
struct Frame {
  int opcode;
  std::string payload;
  bool final = true;
  bool masked = true;
  int reserved = 0;
};

std::string encode(const Frame& f) {
  std::string out;
  // Final flag in the top bit, reserved bits in the next three, opcode in the low four; reserved =
  // 4 sets 0x40.
  out += static_cast<char>((f.final ? 0x80 : 0) | (f.reserved << 4) | f.opcode);
  uint64_t n = f.payload.size();
  char bit = f.masked ? static_cast<char>(0x80) : 0;
  // In the seven length bits 126 and 127 are markers for a longer field, so 125 is the largest
  // size written directly. Size 126 becomes the marker 126 followed by 00 7E.
  if (n < 126) {
    out += static_cast<char>(bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(bit | 127);
    // Eight bytes, highest first; 65536 puts its single 1 in the sixth of them.
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
  }
  const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (!f.masked) return out + f.payload;
  for (unsigned char m : mask) out += static_cast<char>(m);
  // XOR with the repeating four-byte key; the reader gets the payload back by applying the same
  // XOR.
  for (size_t i = 0; i < f.payload.size(); i++) out += static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return out;
}

// Since 131 is odd, the pattern runs through all 256 byte values before it repeats (7, 138, 13,
// ...), so lost or shifted bytes change the comparison unless the shift is a multiple of 256.
std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

std::string closePayload(int code) {
  // The code goes high byte first: 1000 becomes 03 E8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Data of all frames runs together in one string, so fragments and separate messages are checked
// as a stream, without their borders.
struct Seen : R::Handler {
  void onData(const char* b, size_t n) override { data.append(b, n); }
  void onPing(const std::string& p) override { pings.push_back(p); }
  void onClose(int code) override { closeCode = code; }
  std::string data;
  std::vector<std::string> pings;
  int closeCode = 0;
};

// In a fault case, data holds what was handed out before the fault: a new message inside a
// fragmented one still leaves "a".
struct Case {
  const char* name;
  std::vector<Frame> frames;
  std::string data;  // the stream handed out
  int error;         // the close code of the fault, 0 for none
  int closeCode;     // the client's close, 0 for none
  size_t pings;
};

std::vector<Case> cases() {
  // A payload of exactly the bound passes. One byte more fails in two ways: as a single frame it
  // delivers nothing, as a second fragment it comes after the first was already delivered.
  std::string big = bytes(R::kMaxMessage);
  return {
      {"125 bytes (short length)", {{R::kBinary, bytes(125)}}, bytes(125), 0, 0, 0},
      {"126 bytes (16-bit length)", {{R::kBinary, bytes(126)}}, bytes(126), 0, 0, 0},
      {"65535 bytes", {{R::kBinary, bytes(65535)}}, bytes(65535), 0, 0, 0},
      {"65536 bytes (64-bit length)", {{R::kBinary, bytes(65536)}}, bytes(65536), 0, 0, 0},
      {"empty frame", {{R::kBinary, ""}}, "", 0, 0, 0},
      {"exactly the bound", {{R::kBinary, big}}, big, 0, 0, 0},
      {"fragmented with ping and pong between",
       {{R::kBinary, "ab", false},
        {R::kPing, "p1"},
        {R::kContinuation, "cd", false},
        {R::kPong, "x"},
        {R::kContinuation, "ef"}},
       "abcdef",
       0,
       0,
       1},
      {"two messages in a row", {{R::kBinary, "one "}, {R::kBinary, "two"}}, "one two", 0, 0, 0},
      {"close with a code",
       {{R::kBinary, "x"}, {R::kClose, closePayload(1000) + "bye"}, {R::kBinary, "late"}},
       "x",
       0,
       1000,
       0},
      {"close without a code", {{R::kClose, ""}}, "", 0, R::kNoStatus, 0},
      {"close with an application code", {{R::kClose, closePayload(4001)}}, "", 0, 4001, 0},
      {"unmasked frame", {{R::kBinary, "abc", true, false}}, "", R::kProtocolError, 0, 0},
      {"reserved bit", {{R::kBinary, "abc", true, true, 4}}, "", R::kProtocolError, 0, 0},
      {"unknown data opcode", {{3, "abc"}}, "", R::kProtocolError, 0, 0},
      {"unknown control opcode", {{11, "abc"}}, "", R::kProtocolError, 0, 0},
      {"text message", {{R::kText, "abc"}}, "", R::kUnsupportedData, 0, 0},
      {"continuation first", {{R::kContinuation, "abc"}}, "", R::kProtocolError, 0, 0},
      {"new message inside a fragmented one",
       {{R::kBinary, "a", false}, {R::kBinary, "b"}},
       "a",
       R::kProtocolError,
       0,
       0},
      {"fragmented ping", {{R::kPing, "a", false}}, "", R::kProtocolError, 0, 0},
      {"ping of 126 bytes", {{R::kPing, bytes(126)}}, "", R::kProtocolError, 0, 0},
      {"close of one byte", {{R::kClose, "x"}}, "", R::kProtocolError, 0, 0},
      {"close with a reserved code", {{R::kClose, closePayload(1005)}}, "", R::kProtocolError, 0, 0},
      {"close with code 999", {{R::kClose, closePayload(999)}}, "", R::kProtocolError, 0, 0},
      {"frame above the bound", {{R::kBinary, big + "x"}}, "", R::kTooBig, 0, 0},
      {"message above the bound", {{R::kBinary, big, false}, {R::kContinuation, "x"}}, big, R::kTooBig, 0, 0},
  };
}

void check(const Case& c, bool byteByByte) {
  std::string wire;
  for (const Frame& f : c.frames) wire += encode(f);
  R reader;
  Seen seen;
  bool ok = true;
  if (byteByByte) {
    // Single bytes split every header, length field and key across calls. Feeding stops at the
    // first false, so the reader is not called again after a fault.
    for (size_t i = 0; i < wire.size() && ok; i++) ok = reader.take(&wire[i], 1, seen);
  } else {
    ok = reader.take(wire.data(), wire.size(), seen);
  }
  SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : " (whole)"));
  EXPECT_EQ(ok, c.error == 0);
  EXPECT_EQ(reader.errorCode(), c.error);
  if (c.error != 0) {
    EXPECT_FALSE(reader.errorText().empty());
  }
  EXPECT_EQ(seen.data.size(), c.data.size());
  // Sizes are compared first and the contents only as a bool, so a mismatch does not print the
  // whole payload.
  EXPECT_TRUE(seen.data == c.data);
  EXPECT_EQ(seen.closeCode, c.closeCode);
  // closed() stands for the client's close frame only; after a fault it stays false.
  EXPECT_EQ(reader.closed(), c.closeCode != 0);
  EXPECT_EQ(seen.pings.size(), c.pings);
}

TEST(WebSocketFrames, TableOfClientFrames) {
  for (const Case& c : cases()) {
    check(c, false);
    check(c, true);
  }
}

// The table only counts pings; this checks that the payload handed to the handler is readable text
// again.
TEST(WebSocketFrames, PingPayloadComesBackUnmasked) {
  std::string wire = encode({R::kPing, "are you there"});
  R reader;
  Seen seen;
  ASSERT_TRUE(reader.take(wire.data(), wire.size(), seen));
  ASSERT_EQ(seen.pings.size(), 1u);
  EXPECT_EQ(seen.pings[0], "are you there");
}

TEST(WebSocketFrames, ServerFramesUseTheShortestLength) {
  struct Row {
    size_t size;
    std::string head;
  };
  // Heads that contain zero bytes need an explicit length, since a plain literal would end at the
  // first one.
  const Row rows[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Row& row : rows) {
    std::string frame = webSocketFrame(R::kBinary, bytes(row.size).data(), row.size);
    EXPECT_EQ(frame.substr(0, row.head.size()), row.head) << row.size;
    // Head plus payload is the whole frame, so a masking key in a server frame would show here.
    EXPECT_EQ(frame.size(), row.head.size() + row.size) << row.size;
  }
  // 1009 is 03 F1, and two code bytes plus seven of text give the length 9. Code 0 leaves the body
  // empty.
  EXPECT_EQ(webSocketCloseFrame(1009, "too big"), std::string("\x88\x09\x03\xf1too big", 11));
  EXPECT_EQ(webSocketCloseFrame(0, ""), std::string("\x88\x00", 2));
}

}  // namespace
}  // namespace vel
