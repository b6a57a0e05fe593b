// Uploader: sends the items of an UploadPlan into the open session of a
// Connection, pipelined: the next commands and their data go out while
// the replies to earlier ones are still on their way, with at most
// `window` commands unanswered, and every reply is matched to the
// command it answers (replies come in order), so that an error names the
// file it belongs to. Files of 1 GB or more go in pieces (putFileStart,
// putFileContinue, putFileEnd; "putTrack continue" for tracks), since the
// protocol's sizes are 32-bit numbers. A file that shrinks while it is
// sent is padded to the announced size (the stream stays in step) and
// marked failed. One thread; borrows the Connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "ArgumentEncoding.h"
#include "Connection.h"
#include "UploadPlan.h"

namespace vel::client {

class Uploader {
 public:
  struct Progress {
    uint64_t bytesSent = 0, bytesTotal = 0;
    size_t itemsSent = 0, itemsTotal = 0;
  };
  using ProgressHandler = std::function<void(const Progress&)>;

  static constexpr size_t kDefaultWindow = 256;
  static constexpr uint64_t kPieceLimit = 1ull << 30;

  Uploader(Connection& connection, NameEncoding encoding, size_t window = kDefaultWindow);

  void onProgress(ProgressHandler handler) { progressHandler_ = std::move(handler); }
  // Computes each item's SHA-256 while sending it.
  void computeDigests(bool on) { digests_ = on; }
  // Files of this size or more go in pieces of less than it (the default
  // kPieceLimit keeps each size within the protocol's 32-bit numbers).
  void setPieceLimit(uint64_t bytes) { pieceLimit_ = std::max<uint64_t>(bytes, 2); }

  // Throws ClientError (kExitUsage) naming the first item whose name would
  // make a command line longer than the server's line buffer takes.
  void checkLineLengths(const std::vector<UploadItem>& items) const;
  // Checks the line lengths first (nothing is sent when one is too long),
  // then sends all items and waits for every reply. Returns the number of items
  // that failed (their `error` says why); the others have their `sha256`
  // when digests are on. Throws ClientError when the connection breaks or
  // Ctrl-C is pressed.
  size_t upload(std::vector<UploadItem>& items);

 private:
  void sendItem(std::vector<UploadItem>& items, size_t index);
  void sendFile(UploadItem& item, size_t index, int file);
  void sendTrack(UploadItem& item, size_t index, int file);
  // Sends `size` bytes of `file` behind the command already in the buffer.
  void sendBytes(int file, uint64_t size, class Sha256* digest);
  void command(const std::string& line, size_t index);
  // Waits for replies until at most `outstanding` commands are unanswered,
  // then takes every reply that has arrived.
  void takeReplies(std::vector<UploadItem>& items, size_t outstanding);
  void match(std::vector<UploadItem>& items, const std::string& line);
  void report();

  Connection& connection_;
  NameEncoding encoding_;
  size_t window_;
  bool digests_ = false;
  uint64_t pieceLimit_ = kPieceLimit;
  bool shortRead_ = false;
  std::deque<size_t> pending_;
  Progress progress_;
  ProgressHandler progressHandler_;
};

}  // namespace vel::client
