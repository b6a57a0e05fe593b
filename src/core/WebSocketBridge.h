// WebSocketBridge carries a command session over a WebSocket connection.
// The session keeps its one code path: it is handed one end of a local
// stream socket pair and reads command lines and upload data from it and
// writes its replies to it exactly as it does on a plain TCP connection.
// The bridge sits under it and moves the bytes between that pair and the
// browser's TCP connection with two relay threads:
//   - in: reads the TCP connection, checks and unmasks the frames
//     (WebSocketFrameReader) and writes the payload of the binary messages
//     to the pair; answers pings; a client close or a protocol fault (close
//     code sent back, one log line) ends the session's input;
//   - out: reads what the session wrote and sends it as binary frames;
//     when the session has closed its end, sends the close frame.
// Either relay ending ends the other: nothing outlives finish(). The relays
// run detached and count themselves out under a mutex as their last step,
// so a relay that has ended is never a thread still waiting to be joined
// (also not when the server ends while a session is still closing).
//
// Owned by the connection thread on its stack: start(), run the session
// on the returned descriptor, close it, finish(). The TCP descriptor is not
// owned. Writes to the TCP connection are serialised by a mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace vel {

class WebSocketBridge {
 public:
  // How long a write to the browser may wait, and how long the bridge waits
  // for the browser's close frame after its own, in milliseconds.
  static constexpr int kWriteWaitMs = 60000;
  static constexpr int kCloseWaitMs = 2000;

  // `early` holds the bytes of the connection already read past the
  // handshake; they are taken first. `peer` names the browser in the log.
  WebSocketBridge(int tcpDescriptor, std::string early, std::string peer);
  // Joins the relays (see finish).
  ~WebSocketBridge();
  WebSocketBridge(const WebSocketBridge&) = delete;
  WebSocketBridge& operator=(const WebSocketBridge&) = delete;

  // Makes the pair and starts the relays. Returns the session's end,
  // which the caller owns and closes, or -1 when no pair could be made.
  int start();
  // Waits for both relays; call after the session's end is closed.
  void finish();

 private:
  void startRelay(void (WebSocketBridge::*relay)());
  void relayIn();
  void relayOut();
  void closeInput();
  void wakeIn();
  void waitForClientClose();
  bool sendToClient(const char* bytes, size_t count);
  bool sendFrame(const std::string& head, const char* bytes, size_t count);
  void sendClose(int code, const char* reason);

  int tcp_;
  int pair_ = -1;
  int wake_[2] = {-1, -1};
  std::string early_;
  std::string peer_;
  std::mutex sending_;
  std::atomic<bool> closeSent_{false};
  std::atomic<bool> clientGone_{false};
  std::mutex ending_;
  std::condition_variable ended_;
  int running_ = 0;  // relays started and not yet ended; guarded by ending_
};

}  // namespace vel
