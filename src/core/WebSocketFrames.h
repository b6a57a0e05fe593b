// The frame layer of the WebSocket transport: WebSocketFrameReader takes
// the bytes a browser sends, checks every frame and hands out the payload
// of the binary messages as one continuous byte stream (the command
// protocol's input); webSocketFrame builds the unmasked frames a server
// sends. Pure code on buffers, no descriptors; one owner thread.
//
// What a client must send: masked frames, binary data messages (possibly
// fragmented), control frames (ping, pong, close) of at most 125 bytes
// and never fragmented, no reserved bits, no frame and no message above
// kMaxMessage bytes. Anything else is a protocol error that ends the
// connection with the close code of the fault:
//   1002 protocol error: reserved bits, unknown opcode, unmasked frame,
//        bad fragmentation, bad control frame, bad close code or length;
//   1003 unsupported data: a text message (the stream is bytes);
//   1009 message too big: a frame or message above kMaxMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vel {

class WebSocketFrameReader {
 public:
  static constexpr uint64_t kMaxMessage = 1u << 20;
  static constexpr size_t kMaxControl = 125;

  enum Opcode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
  enum CloseCode {
    kNormal = 1000,
    kGoingAway = 1001,
    kProtocolError = 1002,
    kUnsupportedData = 1003,
    kNoStatus = 1005,
    kTooBig = 1009,
  };

  // What the reader found; the reader calls these while it takes bytes.
  class Handler {
   public:
    virtual ~Handler() = default;
    // Unmasked payload bytes of a binary message, in order.
    virtual void onData(const char* bytes, size_t count) = 0;
    // A ping; the payload is to be sent back in a pong.
    virtual void onPing(const std::string& payload) = 0;
    // The client's close: its code (kNoStatus when it gave none).
    virtual void onClose(int code) = 0;
  };

  // Takes `count` bytes, unmasking the payload in place. False on a protocol error, after which the reader
  // takes nothing more: errorCode() and errorText() tell the fault. After
  // a close frame further bytes are ignored.
  bool take(char* bytes, size_t count, Handler& handler);

  int errorCode() const { return errorCode_; }
  const std::string& errorText() const { return errorText_; }
  bool closed() const { return closed_; }

 private:
  enum class State { kHead, kLength, kMask, kPayload };

  bool fail(int code, const char* text);
  bool headDone();
  bool lengthDone();
  void payload(char* bytes, size_t count, Handler& handler);
  bool frameDone(Handler& handler);
  bool closeFrame(Handler& handler);

  State state_ = State::kHead;
  unsigned char head_[14] = {};
  size_t headUsed_ = 0;
  size_t headWanted_ = 2;
  bool final_ = false;
  int opcode_ = 0;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  uint64_t length_ = 0;
  uint64_t done_ = 0;
  // Within a fragmented binary message and its size so far.
  bool inMessage_ = false;
  uint64_t messageSize_ = 0;
  std::string control_;
  bool closed_ = false;
  int errorCode_ = 0;
  std::string errorText_;
};

// A server frame (final, unmasked) with `opcode` around `count` bytes.
std::string webSocketFrame(int opcode, const char* bytes, size_t count);
// The frame header alone, for a payload sent right behind it.
std::string webSocketFrameHeader(int opcode, uint64_t count);
// A close frame with `code` (none for 0) and a short reason.
std::string webSocketCloseFrame(int code, const char* reason);

}  // namespace vel
