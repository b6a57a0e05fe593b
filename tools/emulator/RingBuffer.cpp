/*
 * Moves bytes from a descriptor to a consumer through a circular buffer. The reader thread appends
 * at the tail while take() removes from the head, with head_ and count_ marking the filled part
 * under the mutex. A full buffer holds up the reader, an empty one the consumer, until ended_ is
 * set.
 */
#include "RingBuffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vel::emu {

RingBuffer::RingBuffer(int in, int64_t size)
    : in_(in), size_(size), data_(new char[static_cast<size_t>(size)]), reader_([this] { readInput(); }) {}

RingBuffer::~RingBuffer() {
  if (reader_.joinable()) reader_.join();
}

void RingBuffer::readInput() {
  constexpr int64_t kPiece = 1 << 20;
  for (;;) {
    int64_t tail, room;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this] { return count_ < size_; });
      tail = (head_ + count_) % size_;
      // One read must not run past the array's end: with size 10, head 6 and 3 bytes held, the
      // tail is 9 and room is 1, though 7 bytes are free.
      room = std::min({size_ - count_, size_ - tail, kPiece});
    }
    // Only the reader writes behind the data held, so the piece is read
    // without the lock.
    ssize_t n = read(in_, data_.get() + tail, static_cast<size_t>(room));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> hold(lock_);
    if (n <= 0) {
      ended_ = true;
      failed_ = n < 0;
      changed_.notify_all();
      return;
    }
    count_ += n;
    changed_.notify_all();
  }
}

int64_t RingBuffer::take(char* out, int64_t want) {
  int64_t taken = 0;
  std::unique_lock<std::mutex> hold(lock_);
  while (taken < want) {
    changed_.wait(hold, [this] { return count_ > 0 || ended_; });
    if (count_ == 0) break;
    int64_t piece = std::min({want - taken, count_, size_ - head_});
    memcpy(out + taken, data_.get() + head_, static_cast<size_t>(piece));
    head_ = (head_ + piece) % size_;
    count_ -= piece;
    taken += piece;
    changed_.notify_all();
  }
  // Bytes received before a read error are handed out first; the next call returns -1.
  if (taken == 0 && failed_) return -1;
  return taken;
}

void RingBuffer::waitFilled() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return count_ == size_ || ended_; });
}

int RingBuffer::percent() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(count_ * 100 / size_);
}

}  // namespace vel::emu
