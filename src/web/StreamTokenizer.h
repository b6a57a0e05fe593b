// StreamTokenizer reads an HTTP request head word by word from a socket's
// buffered input. A word is a run of bytes above 32; a colon or a comma is
// always a word of its own; a line ends at CR, LF or CR LF. Every byte is
// read after marking the stream with a limit of 1, so one byte can be put
// back with reset.
//
// Reading is bounded, so a peer that sends part of a head and then nothing
// cannot hold the connection's thread: the whole head must arrive within
// the time limit and stay within the byte limit given at construction;
// otherwise next() throws. The input is not owned. One owner thread.
#pragma once

#include <ctime>
#include <string>

namespace vel {

class BufferedInputStream;

class StreamTokenizer {
 public:
  enum Type { kEndOfInput = 0, kEndOfLine = 1, kWord = 3 };
  static constexpr int kMaxWordLength = 1024;

  // The time limit counts from construction. Limits of 0 or less mean
  // none.
  StreamTokenizer(BufferedInputStream* input, int timeLimitMs, int byteLimit);

  // Reads the next token and returns its type; `token` holds its text
  // (empty for the end of a line or of the input). Throws Exception*
  // "request head not complete within %d seconds" or "request head longer
  // than %d bytes".
  int next();

  // The text as bytes: a request head has a few dozen tokens, and a
  // String each would cost a text buffer per token.
  std::string token;
  int type;

 private:
  // The next byte (0..255) or -1 at the end of input; waits within the
  // time limit.
  int readByte();
  // Puts the byte just read back.
  void putBack();
  int readWord(int first);

  BufferedInputStream* input_;
  int timeLimitMs_;
  int byteLimit_;
  int bytesRead_;
  struct timespec start_;
};

}  // namespace vel
