#include "protocol/CommandChannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/StreamUtil.h"
#include "core/String.h"
#include "protocol/Escapes.h"

namespace vel {

namespace {

// Input buffer of the command stream; uploads are read in large pieces.
constexpr int kInputBufferSize = 262144;
// Held final replies are written once they reach this size.
constexpr size_t kHeldRepliesLimit = 16384;

}  // namespace

CommandChannel::CommandChannel(int descriptor)
    : descriptor_(descriptor), inStream_(nullptr), idleSeconds_(0), offline_(false), wordCount_(0) {
  memset(lineStr_, 0, sizeof lineStr_);
  memset(words_, 0, sizeof words_);
  // The stream reads a duplicate, so closing it leaves the descriptor to
  // its owner.
  int copy = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) inStream_ = fdopen(copy, "r");
  if (inStream_ == nullptr) {
    if (copy >= 0) close(copy);
    logger.log(1, String::empty + "Server::Server: cannot open inStream: " + errnoText(errno));
    return;
  }
  // glibc ignores the size unless the buffer is given, so the channel
  // owns one: command lines and upload data are read in 256 KB pieces (a
  // pipelining client's next commands then arrive with the data and their
  // replies leave together).
  inBuffer_.reset(new char[kInputBufferSize]);
  setvbuf(inStream_, inBuffer_.get(), _IOFBF, kInputBufferSize);
}

CommandChannel::~CommandChannel() { closeInput(); }

void CommandChannel::closeInput() {
  flushReplies();
  if (inStream_ != nullptr) fclose(inStream_);
  inStream_ = nullptr;
}

void CommandChannel::setIdleBound(int seconds) {
  idleSeconds_ = seconds > 0 ? seconds : 0;
  if (idleSeconds_ == 0) return;
  // A read that waits this long for a byte fails: a client silent in the
  // middle of a line or of upload data ends its connection too. Waits for
  // a queue or a burn poll and are not bounded by it.
  struct timeval limit = {idleSeconds_, 0};
  if (setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 && errno != ENOTSOCK) {
    logger.log(1, String::empty + "setsockopt SO_RCVTIMEO: " + errnoText(errno));
  }
}

bool CommandChannel::awaitLine() {
  if (!lineBuffered()) flushReplies();
  if (inStream_ == nullptr) return false;
  if (idleSeconds_ <= 0 || waitReadable(inStream_, idleSeconds_) != 0) return true;
  logger.log(
      1, String::empty + "no command for " + idleSeconds_ + " seconds (maxIdleSeconds): connection ended");
  return false;
}

CommandChannel::LineRead CommandChannel::readLine() {
  if (inStream_ == nullptr) return LineRead::kEnd;
  // Cleared first, so that a line feed found below is this line's and no
  // byte of an earlier line stays behind it.
  memset(lineStr_, 0, sizeof lineStr_);
  if (fgets(lineStr_, sizeof lineStr_, inStream_) == nullptr) return LineRead::kEnd;
  if (readFailed()) return LineRead::kEnd;
  bool whole = memchr(lineStr_, '\n', sizeof lineStr_ - 1) != nullptr || feof(inStream_);
  if (!whole) {
    // The buffer is full: the line fits only when its line feed (or the
    // end of the input) comes next.
    int next = getc(inStream_);
    if (readFailed()) return LineRead::kEnd;
    if (next != '\n' && next != EOF) return LineRead::kTooLong;
  }
  lineStr_[strcspn(lineStr_, "\n\r")] = '\0';
  return LineRead::kWhole;
}

bool CommandChannel::readFailed() {
  if (!ferror(inStream_)) return false;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The socket's receive time limit ran out in the middle of a line.
    logger.log(
        1, String::empty + "no input for " + idleSeconds_ + " seconds (maxIdleSeconds): connection ended");
  } else {
    logger.info("reading the command line failed: %s", errnoText(errno));
  }
  return true;
}

bool CommandChannel::lineHasControlCharacters() const {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(lineStr_); *p != '\0'; p++) {
    if (*p < 32) return true;
  }
  return false;
}

int CommandChannel::splitWords() {
  wordCount_ = splitCommandLine(lineStr_, &words_[0][0], kLineSize, kMaxWords);
  return wordCount_;
}

void CommandChannel::decodeArguments(int protocol, bool useUTF8) {
  for (int i = 1; i < wordCount_; i++) decodeArgument(words_[i], protocol, useUTF8);
}

void CommandChannel::maskWords(int maskedFrom, const char* mask) {
  std::string rebuilt;
  for (int i = 0; i < wordCount_; i++) {
    if (i > 0) rebuilt += ' ';
    rebuilt += i >= maskedFrom ? mask : words_[i];
  }
  // The whole buffer is cleared first: the tail of a longer clear password
  // would otherwise stay behind the new end and reach a saved line dump.
  memset(lineStr_, 0, sizeof lineStr_);
  snprintf(lineStr_, sizeof lineStr_, "%s", rebuilt.c_str());
}

bool CommandChannel::lineBuffered() { return inStream_ != nullptr && vel::lineBuffered(inStream_); }

void CommandChannel::awaitData(long long bytes) {
  if (inStream_ == nullptr || bufferedBytes(inStream_) < bytes) flushReplies();
}

bool CommandChannel::inputArrived(int seconds) {
  flushReplies();
  if (inStream_ == nullptr) return true;
  return waitReadable(inStream_, seconds) != 0;
}

void CommandChannel::sendLine(const char* tag, const char* text) { writeLine(tag, text, false); }

void CommandChannel::sendFinalLine(const char* tag, const char* text) { writeLine(tag, text, true); }

void CommandChannel::writeLine(const char* tag, const char* text, bool final) {
  if (offline_) return;
  heldReplies_ += tag;
  heldReplies_ += ' ';
  heldReplies_.append(text, strcspn(text, "\n"));
  heldReplies_ += '\n';
  if (!final || !lineBuffered() || heldReplies_.size() >= kHeldRepliesLimit) flushReplies();
}

void CommandChannel::flushReplies() {
  const char* p = heldReplies_.data();
  size_t left = heldReplies_.size();
  while (left > 0) {
    ssize_t n = send(descriptor_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(descriptor_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A peer that has gone is noticed at the next read.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  heldReplies_.clear();
}

void CommandChannel::goOffline() {
  flushReplies();
  offline_ = true;
}

}  // namespace vel
