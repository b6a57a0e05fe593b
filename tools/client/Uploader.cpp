/*
 * Streams the items to the server as command lines and file bytes without waiting for each answer.
 * An upload checks the line lengths, then queues each item's commands and data in the connection
 * and reads replies once too many are open. Each command puts its item's index at the back of a
 * queue and each final reply takes one from the front, so a command sent past that queue would
 * give later errors to the wrong file. Trouble with one file is kept in its item, while a lost
 * connection or an interrupt throws.
 */
#include "Uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ClientError.h"
#include "Interrupt.h"
#include "Sha256.h"

namespace vel::client {

namespace {

constexpr size_t kReadPiece = 65536;

// Without a leading 0: mode 0644 becomes "644".
std::string octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%o", mode);
  return text;
}

// Closes the descriptor when the scope ends.
struct FileCloser {
  int descriptor;
  ~FileCloser() {
    if (descriptor >= 0) close(descriptor);
  }
};

// The server reads command lines into a buffer of 1024 bytes: a line of
// more than this many bytes (its line feed not counted) is refused and
// ends the connection.
constexpr size_t kLongestCommandLine = 1023;

std::string timesOf(const UploadItem& item) { return octal(item.mode) + " " + std::to_string(item.time); }

std::string directoryLine(const std::string& name, const UploadItem& item) {
  return "mkdir " + name + " " + timesOf(item);
}

// The line that carries the file's name: putFile, or putFileStart for a
// file sent in pieces.
std::string fileNameLine(const std::string& name, const UploadItem& item, uint64_t pieceLimit) {
  // A file of exactly the limit already goes in pieces; their sizes then travel in putFileContinue
  // lines, so this line holds only the name.
  if (item.size < pieceLimit) {
    return "putFile " + name + " " + std::to_string(item.size) + " " + timesOf(item);
  }
  return "putFileStart " + name;
}

}  // namespace

void Uploader::checkLineLengths(const std::vector<UploadItem>& items) const {
  for (const UploadItem& item : items) {
    // A track's command carries its type and size but no name, so it cannot grow too long through
    // the name.
    if (item.kind == UploadItem::Kind::kTrack) continue;
    std::string name;
    try {
      name = encodeArgument(item.name, encoding_);
    } catch (const std::invalid_argument&) {
      continue;  // reported for the item when it is sent
    }
    std::string line = item.kind == UploadItem::Kind::kDirectory ? directoryLine(name, item)
                                                                 : fileNameLine(name, item, pieceLimit_);
    if (line.size() > kLongestCommandLine) {
      std::string sizes =
          std::to_string(line.size()) + " bytes, at most " + std::to_string(kLongestCommandLine);
      throw ClientError(kExitUsage, item.source +
                                        ": the name is too long for the server (its command line has " +
                                        sizes + "); nothing was uploaded");
    }
  }
}

// A window of 0 is raised to 1 because upload() subtracts 1 from it: the unsigned result would
// wrap to a huge number and no reply would be read before the end.
Uploader::Uploader(Connection& connection, NameEncoding encoding, size_t window)
    : connection_(connection), encoding_(encoding), window_(std::max<size_t>(window, 1)) {}

size_t Uploader::upload(std::vector<UploadItem>& items) {
  checkLineLengths(items);
  progress_ = Progress();
  progress_.bytesTotal = totalBytes(items);
  progress_.itemsTotal = items.size();
  report();
  for (size_t i = 0; i < items.size(); i++) {
    sendItem(items, i);
    progress_.itemsSent++;
    // Makes room for the next item's first command. With a window of 256, reading starts when 256
    // commands are open and goes on until at most 255 are.
    takeReplies(items, window_ - 1);
    report();
  }
  // The last replies can still bring errors, so the failed items are counted only after this.
  takeReplies(items, 0);
  report();
  return static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [](const UploadItem& i) { return !i.error.empty(); }));
}

void Uploader::sendItem(std::vector<UploadItem>& items, size_t index) {
  UploadItem& item = items[index];
  try {
    // A trial run whose result is dropped: a name that cannot be encoded must be found before a
    // command is queued, since the item then gets no reply.
    if (item.kind != UploadItem::Kind::kTrack) encodeArgument(item.name, encoding_);
  } catch (const std::invalid_argument& e) {
    item.error = e.what();
    // Bytes that will not be sent leave the total, so that the progress can still reach it; min
    // keeps the unsigned value from wrapping.
    progress_.bytesTotal -= std::min(progress_.bytesTotal, item.size);
    return;
  }
  if (item.kind == UploadItem::Kind::kDirectory) {
    command(directoryLine(encodeArgument(item.name, encoding_), item), index);
    return;
  }
  int file = open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    item.error = std::string("cannot read the file: ") + strerror(errno);
    progress_.bytesTotal -= std::min(progress_.bytesTotal, item.size);
    return;
  }
  FileCloser closer{file};
  // Set by sendBytes and kept across all pieces of one file, hence cleared here and not per piece.
  shortRead_ = false;
  if (item.kind == UploadItem::Kind::kTrack) {
    sendTrack(item, index, file);
  } else {
    sendFile(item, index, file);
  }
  // Replies are matched only after sendItem returns, so this text stands even if the server also
  // reports an error for the file.
  if (shortRead_ && item.error.empty()) item.error = "the file shrank while it was sent";
}

void Uploader::sendFile(UploadItem& item, size_t index, int file) {
  Sha256 digest;
  Sha256* hash = digests_ ? &digest : nullptr;
  std::string name = encodeArgument(item.name, encoding_);
  command(fileNameLine(name, item, pieceLimit_), index);
  if (item.size < pieceLimit_) {
    sendBytes(file, item.size, hash);
  } else {
    for (uint64_t left = item.size; left > 0;) {
      // At the default limit a file of 1073741824 bytes goes as pieces of 1073741823 and 1. The
      // limit is at least 2, so a piece is never empty and the loop ends.
      uint64_t piece = std::min(left, pieceLimit_ - 1);
      command("putFileContinue " + std::to_string(piece), index);
      sendBytes(file, piece, hash);
      left -= piece;
    }
    command("putFileEnd " + timesOf(item), index);
  }
  if (hash != nullptr) item.sha256 = digest.hexDigest();
}

void Uploader::sendTrack(UploadItem& item, size_t index, int file) {
  Sha256 digest;
  Sha256* hash = digests_ ? &digest : nullptr;
  std::string type = item.type;
  uint64_t left = item.size;
  // Runs at least once, so that an empty file still announces a track of size 0.
  do {
    uint64_t piece = std::min(left, pieceLimit_ - 1);
    command("putTrack " + type + " " + std::to_string(piece), index);
    sendBytes(file, piece, hash);
    left -= piece;
    // Later pieces extend the track just begun instead of starting another.
    type = "continue";
  } while (left > 0);
  if (hash != nullptr) item.sha256 = digest.hexDigest();
}

void Uploader::sendBytes(int file, uint64_t size, Sha256* digest) {
  while (size > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, kReadPiece));
    char* place = connection_.reserve(want);
    // After the first short read the file is not read again; the rest of the announced size is
    // zeros.
    ssize_t n = shortRead_ ? 0 : read(file, place, want);
    if (n < 0 && errno == EINTR && interrupt::count() == 0) continue;
    if (n < 0 && errno == EINTR) throw ClientError(kExitFailed, "interrupted");
    if (n <= 0) {
      // The announced size must arrive whatever happened to the file.
      shortRead_ = true;
      memset(place, 0, want);
      n = static_cast<ssize_t>(want);
    }
    // Hashes what goes out, padding included, so the digest describes the bytes sent and not the
    // file on disk.
    if (digest != nullptr) digest->update(place, static_cast<size_t>(n));
    connection_.commit(static_cast<size_t>(n));
    size -= static_cast<uint64_t>(n);
    progress_.bytesSent += static_cast<uint64_t>(n);
    // The report after the last block is left to the caller's next one.
    if (size > 0) report();
  }
}

void Uploader::command(const std::string& line, size_t index) {
  connection_.appendLine(line);
  pending_.push_back(index);
}

void Uploader::takeReplies(std::vector<UploadItem>& items, size_t outstanding) {
  // Replies are read only once the window is full (then all that have
  // arrived), so a small file costs the client no extra system call.
  std::string line;
  while (pending_.size() > outstanding) {
    Connection::Read read = connection_.readLine(line, interrupt::descriptor());
    if (read == Connection::Read::kInterrupted) throw ClientError(kExitFailed, "interrupted");
    if (read == Connection::Read::kClosed) {
      throw ClientError(kExitFailed, "the server closed the connection during the upload");
    }
    match(items, line);
    while (!pending_.empty() && connection_.lineAvailable(line)) match(items, line);
  }
}

void Uploader::match(std::vector<UploadItem>& items, const std::string& line) {
  // A line that is not final belongs to an answer still under way and must not use up a queue
  // entry.
  if (!Connection::isFinal(line)) return;
  size_t index = pending_.front();
  pending_.pop_front();
  Reply reply = Connection::replyOf(line);
  // The first error wins: a file in pieces has several replies for the same index, and later ones
  // often only follow from the first.
  if (!reply.ok && items[index].error.empty()) items[index].error = reply.text;
}

void Uploader::report() {
  if (progressHandler_) progressHandler_(progress_);
}

}  // namespace vel::client
