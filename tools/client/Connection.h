// Connection: one command-protocol connection to a Velserver, as the
// client speaks it. Connecting sends the "VelP" first line (so the server
// answers at once instead of after its ten seconds of silence) and reads
// the greeting up to its final line. Outgoing commands and upload data
// are collected in a send buffer and leave in large writes; incoming
// lines are read through a buffer of their own. Waiting for a line can
// also watch a second descriptor (the interrupt pipe), so that Ctrl-C
// reaches a client that waits for the server.
// One thread uses a Connection; it owns its socket.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vel::client {

// The final reply of a command: "OK <text>" or "ERR <text>".
struct Reply {
  bool ok = false;
  std::string text;
};

class Connection {
 public:
  using LineHandler = std::function<void(const std::string&)>;
  enum class Read { kLine, kClosed, kInterrupted, kTimeout };
  // How long the greeting may take.
  static constexpr int kGreetingTimeoutMs = 30000;

  // Connects to `host` (a name or IPv4 address) on `port` and reads the
  // greeting. Throws ClientError: kExitNoConnection when the server cannot
  // be reached or sends no greeting, kExitFailed with the server's text
  // when it refuses the connection.
  Connection(const std::string& host, int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The greeting's lines before its final "OK connected".
  const std::vector<std::string>& greeting() const { return greeting_; }
  // True when the greeting announced `word` ("HINT <word>" or
  // "HINT <word> <figure>").
  bool announces(const std::string& word) const;
  // The figure of "HINT <word> <figure>" in the greeting, -1 without one.
  long long announcedFigure(const std::string& word) const;

  // Adds to the send buffer; a full buffer is written out.
  void append(const char* data, size_t size);
  void appendLine(const std::string& line);
  // Writes out the send buffer. Throws ClientError when the connection
  // breaks.
  void flush();
  // Room in the send buffer before it is written out.
  size_t sendRoom() const;
  // Where `size` bytes can be placed directly in the send buffer (call
  // commit with the number actually placed). Writes the buffer out first
  // when the room is smaller.
  char* reserve(size_t size);
  void commit(size_t size);

  // Flushes, then waits for the next line (without its line feed).
  // kInterrupted when `interruptFd` became readable first, kTimeout when
  // `timeoutMs` (if not negative) passed without a whole line.
  Read readLine(std::string& line, int interruptFd = -1, int timeoutMs = -1);
  // The next line if one has arrived, without waiting (reads what the
  // socket holds); false when none is complete.
  bool lineAvailable(std::string& line);

  // Sends one command line and reads up to its final reply; the lines
  // before it go to `onLine`. Throws ClientError when the connection ends
  // before the reply or Ctrl-C is pressed.
  Reply command(const std::string& line, const LineHandler& onLine = {});

  static bool isFinal(const std::string& line);
  static Reply replyOf(const std::string& finalLine);

 private:
  bool takeBufferedLine(std::string& line);
  // Reads what arrived; false at the end of the connection.
  bool receive();

  int descriptor_ = -1;
  std::vector<char> sendBuffer_;
  size_t sendUsed_ = 0;
  std::string received_;
  size_t receivedStart_ = 0;
  std::vector<std::string> greeting_;
};

}  // namespace vel::client
