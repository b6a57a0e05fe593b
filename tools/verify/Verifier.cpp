/*
 * Walks a source tree, or reads a source in chunks, and checks it against a disc; differences are
 * counted and printed rather than thrown. For a tree, compareDirectory keeps a stack of relative
 * paths, compareEntry sorts names by type, and files go on to a byte comparison fed by either the
 * ISO 9660 or the UDF reader. compareRaw ignores files and compares both sides at matching
 * offsets. Both ways share the error count and the progress total, which keep growing when one
 * Verifier makes several comparisons.
 */
#include "Verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vel::verify {

void Verifier::error(const std::string& text) {
  ++errors_;
  fprintf(out_, "error: %s\n", text.c_str());
  // Flushed at once because stdout is fully buffered when it goes to a pipe, and a reader there
  // would get the line late.
  fflush(out_);
}

void Verifier::addVerified(int64_t bytes) {
  verified_ += bytes;
  // Whole MiB, rounded down: 3,500,000 bytes give 3. A step across several MiB prints just the
  // number reached.
  int64_t mb = verified_ >> 20;
  if (mb != reportedMb_) {
    reportedMb_ = mb;
    fprintf(out_, "%lld\n", static_cast<long long>(mb));
    fflush(out_);
  }
}

namespace {

// Opens `relative` below the directory open as `top` for reading, following
// links only while they stay below it: one that leads out fails with EXDEV
// before anything outside is looked up. Device files and pipes open without
// waiting (they are refused after an fstat).
FileHandle openBeneath(int top, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return FileHandle(static_cast<int>(syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how)));
}

// The names in the directory open as `directory`, sorted, without "." and
// "..". False when it cannot be listed.
bool listDirectory(int directory, std::vector<std::string>& names) {
  // Opened anew because a duplicate would share its read position with `directory`. After
  // fdopendir succeeds the stream owns the descriptor, and closedir closes it.
  int own = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
  if (dir == nullptr) {
    if (own >= 0) close(own);
    return false;
  }
  // readdir returns null both at the end and on failure; errno, cleared first, tells the two
  // apart.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  bool complete = errno == 0;
  closedir(dir);
  std::sort(names.begin(), names.end());
  return complete;
}

// Reads up to `size` bytes at the descriptor's position; the count read.
int64_t readFully(int fd, char* data, int64_t size) {
  // A single read may return less than asked, so it is repeated; a result below `size` means end
  // of file or a read error.
  int64_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace

namespace {

// The largest size an ISO 9660 directory entry holds: 4 GiB - 1.
constexpr int64_t kLargestIsoSize = (int64_t{1} << 32) - 1;

// True when a source file of `size` bytes is held whole only by the disc's
// UDF part: its ISO 9660 entry shows the size modulo 4 GiB.
bool heldOnlyByUdf(int64_t size, int64_t isoSize) {
  // For a 5 GiB source the low 32 bits are 1,073,741,824, so an entry showing 1 GiB matches.
  return size > kLargestIsoSize && isoSize == (size & kLargestIsoSize);
}

}  // namespace

// `read` passes the disc's chunks to the lambda and returns false on failure. The source is read
// in step from its current position, so `file` must stand at its start and the chunks must come in
// file order.
template <class Read>
void Verifier::compareContents(int file, int64_t size, const std::string& relative, Read&& read) {
  std::vector<char> expected;
  bool same = true;
  int64_t offset = 0;
  bool readable = read([&](const char* data, int64_t n) {
    expected.resize(static_cast<size_t>(n));
    // After the first difference later chunks are passed over: the progress stops and the file
    // gets a single error.
    if (!same) return;
    if (readFully(file, expected.data(), n) != n ||
        memcmp(expected.data(), data, static_cast<size_t>(n)) != 0)
      same = false;
    offset += n;
    addVerified(n);
  });
  // Tested first, since a failed read can also leave the offset short and would then be reported
  // as differing contents.
  if (!readable)
    error(relative + ": read error on the disc");
  else if (!same || offset != size)
    error(relative + ": contents differ");
}

void Verifier::compareFile(int file, int64_t size, const std::string& relative, Iso_Node* node) {
  int64_t onDisc = IsoTree::fileSize(node);
  if (onDisc != size && heldOnlyByUdf(size, onDisc)) {
    compareUdfFile(file, size, relative);
  } else if (onDisc != size) {
    error(relative + ": " + std::to_string(onDisc) + " bytes on the disc, " + std::to_string(size) +
          " in the source");
  } else {
    compareContents(file, size, relative, [&](auto&& chunk) { return IsoTree::readFile(node, chunk); });
  }
}

void Verifier::compareUdfFile(int file, int64_t size, const std::string& relative) {
  // Built at most once per walk; compareDirectory must have set disc_ before.
  if (!udf_) udf_ = std::make_unique<UdfTree>(*disc_);
  int64_t onDisc = udf_->fileSize(relative);
  if (onDisc != size) {
    error(relative + ": " +
          (onDisc < 0 ? std::string("missing in the disc's UDF part")
                      : std::to_string(onDisc) + " bytes in the disc's UDF part") +
          ", " + std::to_string(size) + " in the source");
    return;
  }
  compareContents(file, size, relative, [&](auto&& chunk) { return udf_->readFile(relative, chunk); });
}

void Verifier::compareEntry(int top, const std::string& name, const IsoTree& tree,
                            std::vector<std::string>& pending) {
  Iso_Node* node = tree.find(name);
  if (!node) {
    error(name + ": missing on the disc");
    return;
  }
  FileHandle entry = openBeneath(top, name);
  struct stat st;
  // errno is still that of the open here; a later call could overwrite it.
  if (!entry.valid() && errno == EXDEV) {
    error(name + ": a link out of the source, not compared");
  } else if (!entry.valid() || fstat(entry.get(), &st) != 0) {
    error(name + ": cannot read the source file");
  } else if (S_ISDIR(st.st_mode)) {
    // Device and inode identify a directory whatever path led to it, so one already walked or
    // queued is not queued again and link loops end.
    if (!IsoTree::isDirectory(node))
      error(name + ": not a directory on the disc");
    else if (visited_.insert({st.st_dev, st.st_ino}).second)
      pending.push_back(name);
  } else if (!IsoTree::isFile(node)) {
    error(name + ": not a file on the disc");
  } else if (!S_ISREG(st.st_mode)) {
    error(name + ": not a regular file in the source");
  } else {
    compareFile(entry.get(), st.st_size, name, node);
  }
}

void Verifier::compareDirectory(int directory, const DiscLocation& disc) {
  IsoTree tree(disc);
  disc_ = &disc;
  // A tree built from an earlier disc must not answer for this one.
  udf_.reset();
  addVerified(0);
  struct stat st;
  // The root counts as visited too, so a link back to it is not walked.
  if (fstat(directory, &st) == 0) visited_.insert({st.st_dev, st.st_ino});
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string relative = pending.back();
    pending.pop_back();
    FileHandle dir = relative.empty() ? FileHandle(fcntl(directory, F_DUPFD_CLOEXEC, 0))
                                      : openBeneath(directory, relative);
    std::vector<std::string> names;
    if (!dir.valid() || !listDirectory(dir.get(), names)) {
      error((relative.empty() ? "." : relative) + ": cannot read the source directory");
      // An unreadable directory costs one error and the walk goes on with the rest.
      continue;
    }
    for (const std::string& name : names)
      compareEntry(directory, relative.empty() ? name : relative + "/" + name, tree, pending);
  }
}

void Verifier::compareRaw(const DiscLocation& source, const DiscLocation& disc) {
  // A disc's data ends where its file system says; an image file is
  // compared whole.
  int64_t bytes = -1;
  int in = source.file.get(), onDisc = disc.file.get();
  if (source.isDisc) {
    // The block count includes what lies before the session: 1000 blocks with a session start of
    // 200 leave 800 to compare.
    int64_t blocks = isoVolumeBlocks(in, source.sessionStart);
    if (blocks > 0) bytes = (blocks - source.sessionStart) * kBlockSize;
  }
  if (bytes < 0) bytes = lseek(in, 0, SEEK_END) - source.sessionStart * kBlockSize;
  constexpr int64_t kChunk = 1 << 20;
  std::vector<char> a(kChunk), b(kChunk);
  bool inRun = false;
  addVerified(0);
  for (int64_t offset = 0; offset < bytes; offset += kChunk) {
    // The last chunk may be shorter: 2.5 MiB are compared as 1, 1 and 0.5 MiB.
    int64_t n = std::min(kChunk, bytes - offset);
    ssize_t gotA = pread(in, a.data(), static_cast<size_t>(n), source.sessionStart * kBlockSize + offset);
    ssize_t gotB = pread(onDisc, b.data(), static_cast<size_t>(n), disc.sessionStart * kBlockSize + offset);
    if (gotA != n) {
      error("cannot read the source at block " + std::to_string(offset / kBlockSize));
      break;
    }
    if (gotB < n) {
      // A failed read returns -1 and is counted as 0 bytes, so the block named is where this chunk
      // begins.
      error("the disc ends at block " + std::to_string((offset + std::max<ssize_t>(gotB, 0)) / kBlockSize) +
            ", the source has " + std::to_string(bytes / kBlockSize) + " blocks");
      break;
    }
    bool same = memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
    // Adjacent differing chunks form one run with one error, at its first differing byte; a
    // matching chunk ends the run, so a later difference is reported again.
    if (!same && !inRun) {
      int64_t at = 0;
      while (at < n && a[static_cast<size_t>(at)] == b[static_cast<size_t>(at)]) ++at;
      error("data differs at block " + std::to_string((offset + at) / kBlockSize));
    }
    inRun = !same;
    addVerified(n);
  }
}

}  // namespace vel::verify
