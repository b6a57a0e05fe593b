#include "web/StreamTokenizer.h"

#include "core/BufferedInputStream.h"
#include "core/Exception.h"

namespace vel {

namespace {

long millisecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

bool endsWord(int c) { return c <= 32 || c == ':' || c == ','; }

}  // namespace

StreamTokenizer::StreamTokenizer(BufferedInputStream* input, int timeLimitMs, int byteLimit)
    : type(kEndOfInput), input_(input), timeLimitMs_(timeLimitMs), byteLimit_(byteLimit),
      bytesRead_(0) {
  clock_gettime(CLOCK_MONOTONIC, &start_);
}

int StreamTokenizer::readByte() {
  // Checked before reading: with a limit of 100, a hundred bytes are delivered and the next call
  // throws.
  if (byteLimit_ > 0 && bytesRead_ >= byteLimit_) {
    throw new Exception("request head longer than %d bytes", byteLimit_);
  }
  // The clock matters only when the buffer is empty; bytes already buffered are delivered even
  // after the limit.
  if (timeLimitMs_ > 0 && input_->buffered() == 0) {
    long left = timeLimitMs_ - millisecondsSince(start_);
    if (left <= 0 || !input_->available(static_cast<int>(left))) {
      throw new Exception("request head not complete within %d seconds", (timeLimitMs_ + 999) / 1000);
    }
  }
  input_->mark(1);
  int c = input_->read();
  if (c >= 0) bytesRead_++;
  return c;
}

void StreamTokenizer::putBack() {
  input_->reset();
  // Uncounted, because the byte is counted again when it is reread.
  bytesRead_--;
}

int StreamTokenizer::next() {
  token.clear();
  for (;;) {
    int c = readByte();
    if (c < 0) return type = kEndOfInput;
    if (c == '\r') {
      int after = readByte();
      if (after >= 0 && after != '\n') putBack();
      return type = kEndOfLine;
    }
    if (c == '\n') return type = kEndOfLine;
    if (c > 32) return type = readWord(c);
  }
}

int StreamTokenizer::readWord(int first) {
  char word[kMaxWordLength + 1];
  int length = 0;
  word[length++] = static_cast<char>(first);
  if (first != ':' && first != ',') {
    while (length < kMaxWordLength) {
      int c = readByte();
      if (c < 0) {
        token.assign(word, static_cast<size_t>(length));
        return kEndOfInput;
      }
      if (endsWord(c)) {
        putBack();
        break;
      }
      word[length++] = static_cast<char>(c);
    }
  }
  token.assign(word, static_cast<size_t>(length));
  return kWord;
}

}  // namespace vel
