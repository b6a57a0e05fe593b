/*
 * Carries the line protocol over one TCP socket with a buffer in each direction. append and
 * appendLine only fill sendBuffer_; bytes leave when it is full, when reserve needs room, or when
 * readLine flushes before it waits, so a command is sent before its answer is awaited. Incoming
 * bytes gather in received_, from which takeBufferedLine cuts whole lines. command joins the two:
 * it sends one line and reads until isFinal accepts a reply.
 */
#include "Connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ClientError.h"
#include "Interrupt.h"

namespace vel::client {

namespace {

constexpr size_t kSendBuffer = 256 * 1024;

std::string errnoText() { return strerror(errno); }

// A socket connected to `host`:`port` over IPv4.
int connectTo(const std::string& host, int port) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (error != 0) {
    throw ClientError(kExitNoConnection, "cannot find " + host + ": " + gai_strerror(error));
  }
  std::string failure = "no address";
  // Tries the addresses in turn; failure keeps the reason of the last failed connect for the
  // message.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      freeaddrinfo(found);
      int on = 1;
      // Turns off Nagle's delay: the send buffer already gathers small writes, and a short command
      // should leave at once.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return s;
    }
    failure = errnoText();
    close(s);
  }
  freeaddrinfo(found);
  throw ClientError(kExitNoConnection,
                    "cannot connect to " + host + " port " + service + ": " + failure);
}

}  // namespace

Connection::Connection(const std::string& host, int port)
    : descriptor_(connectTo(host, port)), sendBuffer_(kSendBuffer) {
  // Only buffered here; the first readLine sends it.
  appendLine("VelP");
  std::string line;
  for (;;) {
    Read read = readLine(line, interrupt::descriptor(), kGreetingTimeoutMs);
    if (read == Read::kInterrupted) throw ClientError(kExitInterrupted, "interrupted");
    if (read != Read::kLine) {
      throw ClientError(kExitNoConnection, "the server at " + host + " port " +
                                               std::to_string(port) + " sent no greeting");
    }
    if (isFinal(line)) break;
    greeting_.push_back(line);
  }
  Reply admission = replyOf(line);
  if (!admission.ok) throw ClientError(kExitFailed, admission.text);
}

Connection::~Connection() {
  if (descriptor_ >= 0) close(descriptor_);
}

bool Connection::announces(const std::string& word) const {
  for (const std::string& line : greeting_) {
    if (line == "HINT " + word || line.rfind("HINT " + word + " ", 0) == 0) return true;
  }
  return false;
}

long long Connection::announcedFigure(const std::string& word) const {
  for (const std::string& line : greeting_) {
    // The 6 covers "HINT " and the blank after the word: in "HINT room 42" the figure starts at 4
    // + 6 = 10.
    if (line.rfind("HINT " + word + " ", 0) == 0) return atoll(line.c_str() + word.size() + 6);
  }
  return -1;
}

void Connection::append(const char* data, size_t size) {
  while (size > 0) {
    if (sendUsed_ == sendBuffer_.size()) flush();
    size_t n = std::min(size, sendBuffer_.size() - sendUsed_);
    memcpy(sendBuffer_.data() + sendUsed_, data, n);
    sendUsed_ += n;
    data += n;
    size -= n;
  }
}

void Connection::appendLine(const std::string& line) {
  append(line.data(), line.size());
  append("\n", 1);
}

size_t Connection::sendRoom() const { return sendBuffer_.size() - sendUsed_; }

// size must not exceed the whole buffer of 256 KiB, as a flush makes no more room than that. The
// pointer marks the right place only until the next append or flush, so commit has to come before
// either.
char* Connection::reserve(size_t size) {
  if (size > sendRoom()) flush();
  return sendBuffer_.data() + sendUsed_;
}

void Connection::commit(size_t size) { sendUsed_ += size; }

void Connection::flush() {
  size_t sent = 0;
  while (sent < sendUsed_) {
    ssize_t n = send(descriptor_, sendBuffer_.data() + sent, sendUsed_ - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      if (interrupt::count() > 0) {
        // The buffer is emptied before throwing, so a later command, such as quit, does not resend
        // a partly sent block.
        sendUsed_ = 0;
        throw ClientError(kExitInterrupted, "interrupted");
      }
      continue;
    }
    if (n <= 0) {
      sendUsed_ = 0;
      throw ClientError(kExitFailed, "connection to the server lost: " + errnoText());
    }
    sent += static_cast<size_t>(n);
  }
  sendUsed_ = 0;
}

// receivedStart_ marks how far lines were taken, so the rest need not be moved for each line. With
// "a\nb\nc" two calls return "a" and "b"; the third finds no line feed, drops the first 4 bytes
// and keeps "c" for the next receive.
bool Connection::takeBufferedLine(std::string& line) {
  size_t end = received_.find('\n', receivedStart_);
  if (end == std::string::npos) {
    if (receivedStart_ > 0) {
      received_.erase(0, receivedStart_);
      receivedStart_ = 0;
    }
    return false;
  }
  line.assign(received_, receivedStart_, end - receivedStart_);
  receivedStart_ = end + 1;
  if (receivedStart_ == received_.size()) {
    received_.clear();
    receivedStart_ = 0;
  }
  return true;
}

bool Connection::receive() {
  char piece[16384];
  for (;;) {
    ssize_t n = recv(descriptor_, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(piece, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read right now counts as still open; 0 from recv means the end of the connection.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

Connection::Read Connection::readLine(std::string& line, int interruptFd, int timeoutMs) {
  flush();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A line already received wins over a timeout or an interrupt.
    if (takeBufferedLine(line)) return Read::kLine;
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::kTimeout;
      wait = static_cast<int>(left.count());
    }
    pollfd entries[2] = {{descriptor_, POLLIN, 0}, {interruptFd, POLLIN, 0}};
    int n = poll(entries, interruptFd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::kClosed;
    if (n == 0) continue;
    if (interruptFd >= 0 && (entries[1].revents & POLLIN)) return Read::kInterrupted;
    if (entries[0].revents == 0) continue;
    size_t before = received_.size();
    if (!receive()) return Read::kClosed;
    // A hangup without new data would make poll return at once again and again, so it ends the
    // wait.
    if (received_.size() == before && (entries[0].revents & (POLLHUP | POLLERR))) {
      return Read::kClosed;
    }
  }
}

bool Connection::lineAvailable(std::string& line) {
  if (takeBufferedLine(line)) return true;
  receive();
  return takeBufferedLine(line);
}

Reply Connection::command(const std::string& line, const LineHandler& onLine) {
  appendLine(line);
  std::string answer;
  for (;;) {
    Read read = readLine(answer, interrupt::descriptor());
    if (read == Read::kInterrupted) throw ClientError(kExitInterrupted, "interrupted");
    if (read != Read::kLine) throw ClientError(kExitFailed, "the server closed the connection");
    if (isFinal(answer)) return replyOf(answer);
    if (onLine) onLine(answer);
  }
}

bool Connection::isFinal(const std::string& line) {
  // The blank is part of the test, so a line such as "OKAY" goes to onLine and is not taken for
  // the reply.
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line == "OK" || line == "ERR";
}

Reply Connection::replyOf(const std::string& finalLine) {
  Reply reply;
  // Expects a line that isFinal accepted. "ERR no medium" gives ok false and the text "no medium";
  // a bare "OK" has an empty text.
  reply.ok = finalLine.rfind("OK", 0) == 0;
  size_t blank = finalLine.find(' ');
  if (blank != std::string::npos) reply.text = finalLine.substr(blank + 1);
  return reply;
}

}  // namespace vel::client
