/*
 * Hands out a descriptor's bytes one at a time from a buffer, refilling it only when everything in
 * it has been read. Bytes from position_ up to count_ are unread; those from markPosition_ on are
 * kept across refills so that reset can return to them.
 */
#include "core/BufferedInputStream.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace vel {

BufferedInputStream::BufferedInputStream(int descriptor, int capacity)
    : descriptor_(descriptor),
      buffer_(new unsigned char[capacity > 0 ? capacity : 1]),
      capacity_(capacity > 0 ? capacity : 1),
      count_(0),
      position_(0),
      markPosition_(-1),
      markLimit_(0) {}

BufferedInputStream::~BufferedInputStream() { delete[] buffer_; }

// Called only with position_ equal to count_, so emptying the buffer loses no unread byte.
void BufferedInputStream::makeRoom() {
  bool markExpired = markPosition_ >= 0 && position_ - markPosition_ > markLimit_;
  if (markPosition_ < 0 || markExpired) {
    markPosition_ = -1;
    count_ = position_ = 0;
  } else if (markPosition_ > 0) {
    // With the mark at 100 and position_ and count_ at 300, 200 bytes move to the front and
    // position_ becomes 200.
    int keep = count_ - markPosition_;
    memmove(buffer_, buffer_ + markPosition_, keep);
    count_ = keep;
    position_ -= markPosition_;
    markPosition_ = 0;
  }
}

int BufferedInputStream::read() {
  if (position_ < count_) return buffer_[position_++];
  makeRoom();
  if (count_ >= capacity_) {
    // A mark at index 0 that still holds the whole buffer: give it up
    // rather than read into no space.
    markPosition_ = -1;
    count_ = position_ = 0;
  }
  readable_ = false;
  ssize_t n;
  do {
    n = ::read(descriptor_, buffer_ + count_, capacity_ - count_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  count_ += static_cast<int>(n);
  return buffer_[position_++];
}

void BufferedInputStream::mark(int limit) {
  if (limit < 0) limit = 0;
  // Once makeRoom has moved a live mark to index 0, at most limit bytes are held, leaving 1024 or
  // more for the next read.
  if (capacity_ < limit + 1024) {
    int newCapacity = limit + 1024;
    unsigned char* bigger = new unsigned char[newCapacity];
    memcpy(bigger, buffer_, count_);
    delete[] buffer_;
    buffer_ = bigger;
    capacity_ = newCapacity;
  }
  markPosition_ = position_;
  markLimit_ = limit;
}

void BufferedInputStream::reset() {
  if (markPosition_ < 0) return;
  if (position_ - markPosition_ <= markLimit_) {
    position_ = markPosition_;
  } else {
    markPosition_ = -1;
  }
}

bool BufferedInputStream::available(int ms) {
  if (position_ < count_ || readable_) return true;
  // poll rather than select: descriptors above FD_SETSIZE stay safe.
  struct pollfd entry = {descriptor_, POLLIN, 0};
  int result = poll(&entry, 1, ms);
  // An error (-1) returns true but is not remembered, so the next call polls again.
  readable_ = result > 0;
  return result != 0;
}

}  // namespace vel
