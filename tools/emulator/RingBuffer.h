// RingBuffer: growisofs's ring buffer, emulated. A reader thread fills a
// buffer of fixed size from an input descriptor (the image maker's pipe)
// as fast as the input comes, while the writer takes data out at the
// drive's pace; the fill in percent is the "RBU" figure of the progress
// lines. Used by one writer thread and its own reader thread; all state
// under one mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vel::emu {

class RingBuffer {
 public:
  // Starts reading `in` (not owned) into a buffer of `size` bytes.
  RingBuffer(int in, int64_t size);
  // Waits for the reader, which ends at the end of the input.
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Up to `want` bytes into `out`, waiting for them; fewer only at the
  // end of the input. Returns the bytes taken, 0 at the end, -1 after a
  // read error.
  int64_t take(char* out, int64_t want);
  // The buffer's fill in percent.
  int percent();
  // Waits until the buffer is full or the input has ended: growisofs
  // fills its ring before the write starts.
  void waitFilled();

 private:
  void readInput();

  int in_;
  int64_t size_;
  std::unique_ptr<char[]> data_;
  std::mutex lock_;
  std::condition_variable changed_;
  int64_t head_ = 0;   // next byte to take
  int64_t count_ = 0;  // bytes held
  bool ended_ = false;
  bool failed_ = false;
  std::thread reader_;
};

}  // namespace vel::emu
