#include "core/WebSocketBridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "core/Log.h"
#include "core/String.h"
#include "core/WebSocketFrames.h"

namespace vel {

namespace {

// One read from either side; a frame the bridge sends holds at most this.
constexpr size_t kPiece = 1024 * 1024;
constexpr int kPairRoom = 4 * 1024 * 1024;

bool writeAll(int descriptor, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = send(descriptor, bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// What the in relay does with the frames' contents.
class PairFeeder : public WebSocketFrameReader::Handler {
 public:
  PairFeeder(int pair, std::function<void(const std::string&)> pong) : pair_(pair), pong_(std::move(pong)) {}
  void onData(const char* bytes, size_t count) override {
    if (open) open = writeAll(pair_, bytes, count);
  }
  void onPing(const std::string& payload) override { pong_(payload); }
  void onClose(int code) override { closeCode = code; }
  // False once the session's end took no more (it has closed).
  bool open = true;
  int closeCode = 0;

 private:
  int pair_;
  std::function<void(const std::string&)> pong_;
};

}  // namespace

WebSocketBridge::WebSocketBridge(int tcpDescriptor, std::string early, std::string peer)
    : tcp_(tcpDescriptor), early_(std::move(early)), peer_(std::move(peer)) {}

WebSocketBridge::~WebSocketBridge() { finish(); }

int WebSocketBridge::start() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  pair_ = ends[0];
  // Room for a few relay pieces in the pair, so that the relay and the
  // session rarely wait for each other.
  for (int end : ends) {
    int room = kPairRoom;
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(end, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  int on = 1;
  setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  startRelay(&WebSocketBridge::relayIn);
  startRelay(&WebSocketBridge::relayOut);
  return ends[1];
}

// The relay's last touch of the bridge is the unlock after its count;
// finish() can return only after that.
void WebSocketBridge::startRelay(void (WebSocketBridge::*relay)()) {
  {
    std::lock_guard<std::mutex> hold(ending_);
    running_++;
  }
  try {
    std::thread([this, relay] {
      (this->*relay)();
      std::lock_guard<std::mutex> hold(ending_);
      running_--;
      ended_.notify_all();
    }).detach();
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(ending_);
      running_--;
    }
    wakeIn();  // a relay already started must not wait for the browser
    throw;
  }
}

void WebSocketBridge::finish() {
  {
    std::unique_lock<std::mutex> hold(ending_);
    ended_.wait(hold, [this] { return running_ == 0; });
  }
  for (int& descriptor : {std::ref(pair_), std::ref(wake_[0]), std::ref(wake_[1])}) {
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
  }
}

bool WebSocketBridge::sendToClient(const char* bytes, size_t count) {
  while (count > 0) {
    struct pollfd entry = {tcp_, POLLOUT, 0};
    int ready = poll(&entry, 1, kWriteWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = send(tcp_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool WebSocketBridge::sendFrame(const std::string& head, const char* bytes, size_t count) {
  std::lock_guard<std::mutex> hold(sending_);
  if (closeSent_ || clientGone_) return false;
  bool sent = sendToClient(head.data(), head.size()) && sendToClient(bytes, count);
  if (!sent) clientGone_ = true;
  return sent;
}

void WebSocketBridge::sendClose(int code, const char* reason) {
  std::lock_guard<std::mutex> hold(sending_);
  if (closeSent_.exchange(true) || clientGone_) return;
  std::string frame = webSocketCloseFrame(code, reason);
  if (!sendToClient(frame.data(), frame.size())) clientGone_ = true;
}

// The session reads the end of its input; the out relay learns through
// the wake pipe that the in relay has stopped.
void WebSocketBridge::closeInput() { shutdown(pair_, SHUT_WR); }

void WebSocketBridge::relayIn() {
  WebSocketFrameReader reader;
  PairFeeder feeder(pair_, [this](const std::string& payload) {
    sendFrame(webSocketFrameHeader(WebSocketFrameReader::kPong, payload.size()), payload.data(),
              payload.size());
  });
  std::unique_ptr<char[]> piece(new char[kPiece]);
  bool ok = early_.empty() || reader.take(early_.data(), early_.size(), feeder);
  early_.clear();
  while (ok && !reader.closed() && feeder.open) {
    struct pollfd entries[2] = {{tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entries[1].revents & POLLIN) != 0) break;
    ssize_t n = recv(tcp_, piece.get(), kPiece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      clientGone_ = true;
      break;
    }
    ok = reader.take(piece.get(), static_cast<size_t>(n), feeder);
  }
  if (!ok) {
    logger.log(1, String::empty + "WebSocket " + peer_.c_str() + ": " + reader.errorText().c_str() +
                      ", closing with " + reader.errorCode());
    sendClose(reader.errorCode(), reader.errorText().c_str());
  } else if (reader.closed()) {
    int code = feeder.closeCode == WebSocketFrameReader::kNoStatus ? WebSocketFrameReader::kNormal
                                                                   : feeder.closeCode;
    sendClose(code, "");
  }
  closeInput();
  if (!reader.closed() && closeSent_ && !clientGone_) waitForClientClose();
}

// After the server's close frame the browser answers with its own: read
// and drop until then, for a bounded time.
void WebSocketBridge::waitForClientClose() {
  WebSocketFrameReader reader;
  struct Dropper : WebSocketFrameReader::Handler {
    void onData(const char*, size_t) override {}
    void onPing(const std::string&) override {}
    void onClose(int) override {}
  } dropper;
  char piece[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
  while (!reader.closed()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd entry = {tcp_, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(tcp_, piece, sizeof piece, 0);
    if (n <= 0 || !reader.take(piece, static_cast<size_t>(n), dropper)) break;
  }
}

void WebSocketBridge::relayOut() {
  std::unique_ptr<char[]> piece(new char[kPiece]);
  for (;;) {
    ssize_t n = recv(pair_, piece.get(), kPiece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t count = static_cast<size_t>(n);
    if (!sendFrame(webSocketFrameHeader(WebSocketFrameReader::kBinary, count), piece.get(), count)) {
      // The browser is gone: the session still writes until it notices
      // the end of its input, so its replies are read and dropped.
      wakeIn();
      while ((n = recv(pair_, piece.get(), kPiece, 0)) > 0 || (n < 0 && errno == EINTR)) {
      }
      break;
    }
  }
  // The session has ended (or the browser is gone): say goodbye, and stop
  // the in relay if it still waits for the browser.
  sendClose(WebSocketFrameReader::kNormal, "");
  wakeIn();
}

void WebSocketBridge::wakeIn() {
  char wake = 1;
  ssize_t ignored = write(wake_[1], &wake, 1);
  (void)ignored;
}

}  // namespace vel
