#include "core/LineReader.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "core/Exception.h"

namespace vel {

namespace {

constexpr char kBackspace = 8;

bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == kBackspace; }

}  // namespace

LineReader::LineReader(int descriptor)
    : lineLength_(0), count_(0), endOfInput_(0), scanPosition_(0), descriptor_(descriptor) {
  line_[0] = '\0';
}

bool LineReader::hasLine() {
  while (scanPosition_ < count_ && !isLineEnd(input_[scanPosition_])) scanPosition_++;
  return scanPosition_ < count_ || scanPosition_ >= kAreaSize;
}

void LineReader::fill(int timeoutSeconds) {
  if (timeoutSeconds > 0) {
    struct pollfd entry = {descriptor_, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, timeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw new Exception("timeout");
  }
  ssize_t n;
  do {
    n = ::read(descriptor_, input_ + count_, kAreaSize - count_);
  } while (n < 0 && errno == EINTR);
  // A read error is taken as the end of input, so the caller cannot spin.
  if (n <= 0) {
    endOfInput_ = 1;
  } else {
    count_ += static_cast<int>(n);
  }
}

void LineReader::appendPending() {
  // The line area holds at most 4096 characters: what does not fit behind
  // text left pending by backspaces is cut from this piece.
  int room = kAreaSize - lineLength_;
  int take = scanPosition_ < room ? scanPosition_ : room;
  memcpy(line_ + lineLength_, input_, take);
  lineLength_ += take;
  line_[lineLength_] = '\0';
}

void LineReader::consume(int bytes) {
  memmove(input_, input_ + bytes, count_ - bytes);
  count_ -= bytes;
  scanPosition_ = 0;
}

const char* LineReader::readLine(int timeoutSeconds) {
  while (!hasLine() && !endOfInput_) fill(timeoutSeconds);
  if (count_ == 0) return nullptr;
  appendPending();
  if (scanPosition_ < count_ && input_[scanPosition_] == kBackspace) {
    int end = scanPosition_;
    while (end < count_ && input_[end] == kBackspace) {
      if (lineLength_ > 0) lineLength_--;
      end++;
    }
    consume(end);
    // Hand out the text as it stood; the shortened line stays pending.
    return line_;
  }
  int used = scanPosition_;
  if (scanPosition_ < count_) {
    used++;
    if (used < count_ && input_[used] == '\n') used++;
  }
  lineLength_ = 0;
  consume(used);
  return line_;
}

}  // namespace vel
