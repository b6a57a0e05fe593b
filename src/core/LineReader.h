// LineReader cuts the output of a child process into lines the way a
// terminal shows them: a carriage return or line feed ends a line (CR LF
// and LF LF count as one line end), a run of backspaces hands out the text
// so far and keeps the shortened line pending, a full 4096-byte input area
// ends a line. It does not own the descriptor. Owned by one Process.
#pragma once

namespace vel {

class LineReader {
 public:
  static constexpr int kAreaSize = 4096;

  explicit LineReader(int descriptor);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Scans the input area for a line end; true when one was found or the
  // area is full.
  bool hasLine();
  // The next line without its line end, valid until the next call, or null
  // at the end of input with nothing left. With `timeoutSeconds` above 0,
  // throws Exception* "timeout" when no data arrives in that time.
  const char* readLine(int timeoutSeconds);

  int descriptor() const { return descriptor_; }

 private:
  void fill(int timeoutSeconds);
  void appendPending();
  void consume(int bytes);

  int lineLength_;
  int count_;
  int endOfInput_;
  int scanPosition_;
  int descriptor_;
  char input_[kAreaSize];
  char line_[kAreaSize + 1];
};

}  // namespace vel
