// CommandChannel is the text channel of one command connection: command
// lines come in through one buffered stream on a duplicate of the
// connection's descriptor (the same buffer carries the uploaded data, so
// no byte is lost between a line and the data behind it), a line is split
// into the protocol's words, and reply lines go back to the descriptor.
// It knows nothing of commands, accounts or sessions, so it works on any
// descriptor that reads and writes: the client's socket, one end of a
// local socket pair.
//
// Replies go to the descriptor directly, unbuffered, with one exception
// that saves a write and a wake-up per command for a client that
// pipelines (a folder of small files): a final reply waits while the next
// command line is already in the input buffer, and the replies so held
// leave in one write as soon as the session would wait for the client (no
// whole line buffered, upload data still to come, a wait for input, going
// offline, the end), before any other line, or once 16 KB are held.
//
// A command line holds at most kLineSize - 1 bytes before its line feed.
// With an idle bound set, a read that waits that long for a byte fails
// (the socket's receive time limit), and so does the wait for a line.
//
// A channel belongs to its connection's thread; nothing is locked.
//
// Layering: protocol; uses core and the protocol's text rules (Escapes).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace vel {

class CommandChannel {
 public:
  static constexpr int kLineSize = 1024;
  static constexpr int kMaxWords = 5;

  enum class LineRead {
    // A whole line, cut at its line feed or carriage return.
    kWhole,
    // The line did not fit: its first kLineSize - 1 bytes were read.
    kTooLong,
    // The input ended, failed or stayed silent past the idle bound
    // mid-line (logged).
    kEnd
  };

  // Reads a duplicate of `descriptor` and writes to `descriptor` itself,
  // which stays the caller's. isOpen is false (logged) when the stream
  // cannot be made.
  explicit CommandChannel(int descriptor);
  // Sends the held replies and closes the stream (not the descriptor).
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  bool isOpen() const { return inStream_ != nullptr; }
  int getDescriptor() const { return descriptor_; }
  // The stream that command lines and upload data are read from; null
  // when it could not be made or was closed.
  FILE* getInStream() { return inStream_; }
  // Sends the held replies, then closes the stream.
  void closeInput();

  // The receive time limit of the socket; 0 or less: none. Not a socket
  // (a pipe): no limit, nothing logged.
  void setIdleBound(int seconds);
  // Waits up to the idle bound for the next line to begin; false (logged)
  // when none began. Sends the held replies first unless a whole line is
  // buffered.
  bool awaitLine();
  // One line into the line buffer (see LineRead).
  LineRead readLine();
  // True when the line holds a character from 1 to 31.
  bool lineHasControlCharacters() const;

  // The line split into at most kMaxWords words at runs of white space;
  // words beyond the last are ignored. The number of words.
  int splitWords();
  // Decodes the argument words (1 and later) in place.
  void decodeArguments(int protocol, bool useUTF8);
  // The line rebuilt from the words, joined by single blanks, with every
  // word from `maskedFrom` on replaced by `mask` (the words stay).
  void maskWords(int maskedFrom, const char* mask);
  // Word 0 is the command; only valid after splitWords.
  const char* word(int i) const { return words_[i]; }
  int wordCount() const { return wordCount_; }
  int argumentCount() const { return wordCount_ > 0 ? wordCount_ - 1 : 0; }
  const char* line() const { return lineStr_; }

  // True while a whole line (or the end of the input) is buffered.
  bool lineBuffered();
  // Before reading `bytes` of upload data: sends the held replies unless
  // all of the data is already buffered.
  void awaitData(long long bytes);
  // Sends the held replies, then waits up to `seconds` for input; true
  // when some arrived (or there is no stream to wait on).
  bool inputArrived(int seconds);

  // "tag text\n", the text cut at its first line feed. An informational
  // line leaves at once with whatever is held; a final one is held while
  // the next line is buffered, up to the 16 KB bound. Nothing once
  // offline.
  void sendLine(const char* tag, const char* text);
  void sendFinalLine(const char* tag, const char* text);
  // Writes the held replies; a peer that has gone is noticed at the next
  // read.
  void flushReplies();
  // Sends the held replies; from now on nothing is sent.
  void goOffline();
  bool isOffline() const { return offline_; }

 private:
  void writeLine(const char* tag, const char* text, bool final);
  // True (logged) when the input stream failed: an error or the idle
  // bound in the middle of a line.
  bool readFailed();

  int descriptor_;
  // The stream's buffer; released after the stream is closed.
  std::unique_ptr<char[]> inBuffer_;
  FILE* inStream_;
  // Replies not yet written (see writeLine).
  std::string heldReplies_;
  // The idle bound in seconds; 0: none.
  int idleSeconds_;
  bool offline_;
  char lineStr_[kLineSize];
  char words_[kMaxWords][kLineSize];
  int wordCount_;
};

}  // namespace vel
