// Socket is one accepted TCP connection: it owns the descriptor, a
// buffered input stream on it and the peer's address text. It belongs to
// the one thread that received it from ServerSocket::accept (a connection
// thread or the status server) and is not locked. Deleting it ends the
// connection politely: the sending direction is shut down first and what
// the peer still sends is drained, so the peer sees all replies.
#pragma once

#include "core/BufferedInputStream.h"
#include "core/String.h"

namespace vel {

class Socket {
 public:
  // How long the closing drain waits for more data from the peer, in all.
  static constexpr int kDrainWaitMs = 10000;

  // Takes over the connected `descriptor`; the peer name starts "unknown".
  explicit Socket(int descriptor);
  // Shuts down sending, drains the peer's data (until it closes, an error,
  // or kDrainWaitMs in all) and closes the descriptor.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The socket's input stream; still owned by the socket.
  BufferedInputStream* getInputStream() { return input_; }
  // The descriptor; still owned by the socket, never close it.
  int getDescriptor() const { return descriptor_; }
  // Closing waits at most `ms` for the peer's further data (kDrainWaitMs
  // unless changed). A side that has read all the peer meant to send (an
  // answered HTTP request) sets 0: what is buffered is still drained, and
  // the connection then closes at once instead of waiting for the peer.
  void setDrainWait(int ms) { drainWaitMs_ = ms; }

  // The peer's dotted IPv4 address, or the previous name ("unknown" at
  // first) when the system cannot tell it. Returns the socket's own String.
  String& getPeerName();
  // Names the peer for a socket that cannot tell it (one end of a local
  // pair that carries a remote client's session); getPeerName returns it.
  void setPeerName(const char* name) {
    peerName_ = name;
    named_ = true;
  }
  bool hasGivenPeerName() const { return named_; }
  // The connection whose bytes this socket carries (for the session's end
  // of a WebSocket's local pair, the browser's TCP connection), or null.
  void setCarrier(Socket* carrier) { carrier_ = carrier; }
  Socket* carrier() const { return carrier_; }

 private:
  void drain();

  int descriptor_;
  int drainWaitMs_ = kDrainWaitMs;
  BufferedInputStream* input_;
  String peerName_;
  bool named_ = false;
  Socket* carrier_ = nullptr;
};

}  // namespace vel
