/*
 * Parses the client side of a WebSocket byte stream and builds the frames a server sends back.
 * Input may be cut at any point: take() gathers head bytes until headDone() and then lengthDone()
 * accept them, passes the payload through payload() as it arrives, and lets frameDone() reset for
 * the next head. Binary payload goes to the handler piece by piece, while control payload is
 * collected first and acted on once its frame is complete. The first fault is kept in the reader
 * and stops all further parsing.
 */
#include "core/WebSocketFrames.h"

#include <algorithm>
#include <cstring>

namespace vel {

namespace {

bool isControl(int opcode) { return opcode >= 8; }

// Refuses the reserved values 3 to 7 and 11 to 15.
bool knownOpcode(int opcode) {
  return opcode <= WebSocketFrameReader::kBinary ||
         (opcode >= WebSocketFrameReader::kClose && opcode <= WebSocketFrameReader::kPong);
}

// Close codes a client may send: the defined ones and the ranges left to
// libraries (3000-3999) and applications (4000-4999).
bool validCloseCode(int code) {
  // 1004 to 1006 are left out; 1005 is kNoStatus, which reports a close without a code and must
  // not arrive as one.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// XORs `count` bytes with the mask, the first byte being payload byte
// `offset` of its frame. Eight bytes at a time where it can.
void unmask(char* bytes, size_t count, const unsigned char mask[4], uint64_t offset) {
  // The mask is rotated to start at `offset`: for offset 5, turned[0] is mask[1]. Because 8 is a
  // multiple of 4, the same eight bytes fit every following word and the tail.
  unsigned char turned[8];
  for (int i = 0; i < 8; i++) turned[i] = mask[(offset + i) % 4];
  uint64_t wide;
  memcpy(&wide, turned, 8);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, 8);
    word ^= wide;
    memcpy(bytes + i, &word, 8);
  }
  for (; i < count; i++) bytes[i] = static_cast<char>(bytes[i] ^ turned[i % 8]);
}

}  // namespace

bool WebSocketFrameReader::fail(int code, const char* text) {
  errorCode_ = code;
  errorText_ = text;
  return false;
}

bool WebSocketFrameReader::take(char* bytes, size_t count, Handler& handler) {
  while (count > 0) {
    if (errorCode_ != 0) return false;
    if (closed_) return true;
    if (state_ == State::kPayload) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(count, length_ - done_));
      payload(bytes, piece, handler);
      bytes += piece;
      count -= piece;
      if (done_ == length_ && !frameDone(handler)) return false;
      continue;
    }
    head_[headUsed_++] = static_cast<unsigned char>(*bytes++);
    count--;
    if (headUsed_ < headWanted_) continue;
    // Runs once per frame, since headDone() raises headWanted_ to at least 6.
    if (headUsed_ == 2 && !headDone()) return false;
    if (headUsed_ == headWanted_ && headUsed_ > 2 && !lengthDone()) return false;
    // An empty frame has no payload byte to trigger its end, so an empty ping or close would
    // otherwise wait for the next byte received.
    if (headUsed_ == headWanted_ && state_ == State::kPayload && length_ == 0 && !frameDone(handler)) {
      return false;
    }
  }
  return errorCode_ == 0;
}

// The first two bytes: flags, opcode, mask bit and the short length.
bool WebSocketFrameReader::headDone() {
  final_ = (head_[0] & 0x80) != 0;
  opcode_ = head_[0] & 0x0F;
  masked_ = (head_[1] & 0x80) != 0;
  int shortLength = head_[1] & 0x7F;
  if ((head_[0] & 0x70) != 0) return fail(kProtocolError, "reserved bits set");
  if (!knownOpcode(opcode_)) return fail(kProtocolError, "unknown opcode");
  if (!masked_) return fail(kProtocolError, "unmasked client frame");
  if (isControl(opcode_) && !final_) return fail(kProtocolError, "fragmented control frame");
  if (isControl(opcode_) && shortLength > static_cast<int>(kMaxControl)) {
    return fail(kProtocolError, "control frame above 125 bytes");
  }
  if (opcode_ == kContinuation && !inMessage_) return fail(kProtocolError, "continuation without a message");
  if ((opcode_ == kText || opcode_ == kBinary) && inMessage_) {
    return fail(kProtocolError, "new message inside a fragmented one");
  }
  if (opcode_ == kText) return fail(kUnsupportedData, "text messages are not taken");
  // Two fixed bytes, the extended length and four mask bytes: 6, 8 or 14 in total, the last
  // filling head_ exactly.
  headWanted_ = 2 + (shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0) + 4;
  return true;
}

// The whole head is in: the length and the mask.
bool WebSocketFrameReader::lengthDone() {
  int shortLength = head_[1] & 0x7F;
  size_t at = 2;
  if (shortLength < 126) {
    length_ = static_cast<uint64_t>(shortLength);
  } else {
    int width = shortLength == 126 ? 2 : 8;
    length_ = 0;
    // Most significant byte first: 0x01 0x2C gives 300.
    for (int i = 0; i < width; i++) length_ = (length_ << 8) | head_[at + static_cast<size_t>(i)];
    at += static_cast<size_t>(width);
    if (width == 8 && (head_[2] & 0x80) != 0) return fail(kProtocolError, "frame length above 63 bits");
  }
  memcpy(mask_, head_ + at, 4);
  // Must precede the sum below: with both terms at most kMaxMessage, the addition cannot overflow.
  if (length_ > kMaxMessage) return fail(kTooBig, "frame above the size bound");
  if (!isControl(opcode_) && messageSize_ + length_ > kMaxMessage) {
    return fail(kTooBig, "message above the size bound");
  }
  // Control frames may arrive between fragments, so they leave the message state alone. Fragments
  // of 600000 and 500000 bytes exceed 1048576 together, and the second is refused before its
  // payload is read.
  if (!isControl(opcode_)) {
    inMessage_ = !final_;
    messageSize_ = final_ ? 0 : messageSize_ + length_;
  }
  done_ = 0;
  control_.clear();
  state_ = State::kPayload;
  return true;
}

void WebSocketFrameReader::payload(char* bytes, size_t count, Handler& handler) {
  // done_ is still the position of this piece's first byte, which keeps the mask aligned when a
  // frame arrives in several pieces.
  unmask(bytes, count, mask_, done_);
  done_ += count;
  if (isControl(opcode_)) {
    control_.append(bytes, count);
  } else if (count > 0) {
    handler.onData(bytes, count);
  }
}

bool WebSocketFrameReader::frameDone(Handler& handler) {
  state_ = State::kHead;
  headUsed_ = 0;
  headWanted_ = 2;
  if (opcode_ == kPing) handler.onPing(control_);
  if (opcode_ == kClose) return closeFrame(handler);
  return true;
}

bool WebSocketFrameReader::closeFrame(Handler& handler) {
  int code = kNoStatus;
  if (control_.size() == 1) return fail(kProtocolError, "close frame of one byte");
  if (control_.size() >= 2) {
    code = (static_cast<unsigned char>(control_[0]) << 8) | static_cast<unsigned char>(control_[1]);
    if (!validCloseCode(code)) return fail(kProtocolError, "invalid close code");
  }
  // Set before the callback, so closed() is already true inside onClose().
  closed_ = true;
  handler.onClose(code);
  return true;
}

std::string webSocketFrameHeader(int opcode, uint64_t count) {
  std::string head;
  // 0x80 marks the frame as final; a binary frame starts with 0x82.
  head += static_cast<char>(0x80 | (opcode & 0x0F));
  if (count < 126) {
    head += static_cast<char>(count);
  } else if (count <= 0xFFFF) {
    head += static_cast<char>(126);
    head += static_cast<char>(count >> 8);
    head += static_cast<char>(count & 0xFF);
  } else {
    head += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((count >> shift) & 0xFF);
  }
  return head;
}

std::string webSocketFrame(int opcode, const char* bytes, size_t count) {
  std::string frame = webSocketFrameHeader(opcode, count);
  frame.append(bytes, count);
  return frame;
}

std::string webSocketCloseFrame(int code, const char* reason) {
  std::string body;
  if (code != 0) {
    body += static_cast<char>(code >> 8);
    body += static_cast<char>(code & 0xFF);
    // Two bytes go to the code, so the reason is cut at 123 to keep within the control frame
    // limit.
    body.append(reason, std::min<size_t>(strlen(reason), WebSocketFrameReader::kMaxControl - 2));
  }
  return webSocketFrame(WebSocketFrameReader::kClose, body.data(), body.size());
}

}  // namespace vel
