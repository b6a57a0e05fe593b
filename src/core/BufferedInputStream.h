// BufferedInputStream is the buffered input of a socket, with mark and
// reset (used to look at the start of an HTTP request) and a timed test for
// waiting data (used to tell who speaks first on a new connection). It does
// not own the descriptor. One owner thread; not locked.
#pragma once

namespace vel {

class BufferedInputStream {
 public:
  BufferedInputStream(int descriptor, int capacity);
  ~BufferedInputStream();
  BufferedInputStream(const BufferedInputStream&) = delete;
  BufferedInputStream& operator=(const BufferedInputStream&) = delete;

  // The next byte as 0..255, or -1 at end of input or on a read error.
  int read();
  // Remembers the position; up to `limit` bytes may be read before the
  // mark may be dropped. Grows the buffer to limit + 1024 when smaller.
  void mark(int limit);
  // Back to the mark when no more than the limit was read since; otherwise
  // the mark is dropped and the position stays.
  void reset();
  // True at once when bytes are buffered; otherwise waits up to `ms`
  // milliseconds for the descriptor to become readable. A select error
  // also gives true so the caller reads and sees the error. A readiness
  // reported by the poll holds until the next read of the descriptor, so
  // asking again before reading costs no second poll.
  bool available(int ms);

  int descriptor() const { return descriptor_; }
  // Bytes buffered and not yet handed out.
  int buffered() const { return count_ - position_; }

 private:
  void makeRoom();

  int descriptor_;
  unsigned char* buffer_;
  int capacity_;
  int count_;
  int position_;
  int markPosition_;
  int markLimit_;
  // The last poll found the descriptor readable and nothing was read since.
  bool readable_ = false;
};

}  // namespace vel
