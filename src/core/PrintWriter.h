// PrintWriter writes to a duplicate of a socket or pipe descriptor, waiting
// at most 60 seconds for the peer to accept each piece. Closing the writer
// never closes the descriptor it was made from. One owner thread.
#pragma once

#include <sys/types.h>

namespace vel {

class String;
class StringBuffer;

class PrintWriter {
 public:
  // Duplicates `descriptor`; throws Exception* "PrintWriter::PrintWriter:
  // dup %d %s" when that fails.
  explicit PrintWriter(int descriptor);
  // Takes over the descriptor of a heap PrintWriter and deletes it.
  explicit PrintWriter(PrintWriter* heap);
  ~PrintWriter();
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;

  // Writes `count` bytes from bytes + offset. Throws Exception* "timeout"
  // when the peer takes nothing for 60 seconds; other write errors are
  // logged in the debug category "PrintWriter::write" and the rest dropped.
  void write(const char* bytes, int offset, int count);
  void print(const char* text);
  // The String is only read, never consumed.
  void print(String& s);
  void print(const StringBuffer& buffer);
  void flush() {}
  void close();

  int descriptor() const { return descriptor_; }
  // Seconds to wait for the peer; 60 unless a test shortens it.
  static int timeoutSeconds;

 private:
  bool waitWritable();
  ssize_t writeNow(const char* bytes, int count);

  int descriptor_;
  bool isSocket_ = true;
};

}  // namespace vel
