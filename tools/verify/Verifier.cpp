/*
 * Compares source data with a disc in one of two ways and reports through two shared counters, one
 * for errors and one for bytes. The directory walk looks up each source entry in the disc's file
 * tree and hands files on to a chunked content comparison. The raw path reads both sides
 * block-aligned from their own session starts. A difference is counted and printed without
 * throwing, so the caller reads the total afterwards; a disc that cannot be opened throws instead.
 */
#include "Verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "DriveState.h"
#include "ToolSupport.h"

namespace fs = std::filesystem;

namespace vel::verify {

void Verifier::error(const std::string& text) {
  ++errors_;
  fprintf(out_, "error: %s\n", text.c_str());
  fflush(out_);
}

// Prints only when the whole-MB count changes: 1048576 bytes print 1, and another 524288 print
// nothing. The count last printed starts at -1, so a first call with 0 bytes prints 0.
void Verifier::addVerified(int64_t bytes) {
  verified_ += bytes;
  int64_t mb = verified_ >> 20;
  if (mb != reportedMb_) {
    reportedMb_ = mb;
    fprintf(out_, "%lld\n", static_cast<long long>(mb));
    fflush(out_);
  }
}

void Verifier::compareFile(const std::string& sourcePath, const std::string& relative, Iso_Node* node) {
  std::error_code ec;
  int64_t size = static_cast<int64_t>(fs::file_size(sourcePath, ec));
  if (ec) {
    error(relative + ": cannot read the source file");
    return;
  }
  if (IsoTree::fileSize(node) != size) {
    error(relative + ": " + std::to_string(IsoTree::fileSize(node)) + " bytes on the disc, " +
          std::to_string(size) + " in the source");
    return;
  }
  std::ifstream in(sourcePath, std::ios::binary);
  std::vector<char> expected;
  bool same = true;
  int64_t offset = 0;
  bool readable = IsoTree::readFile(node, [&](const char* data, int64_t n) {
    expected.resize(static_cast<size_t>(n));
    // After a mismatch the remaining chunks are skipped but still read from the disc, so a later
    // read error is noticed and reported in place of the difference.
    if (!same) return;
    if (!in.read(expected.data(), n) || memcmp(expected.data(), data, static_cast<size_t>(n)) != 0) same = false;
    offset += n;
    addVerified(n);
  });
  if (!readable) error(relative + ": read error on the disc");
  else if (!same || offset != size) error(relative + ": contents differ");
}

void Verifier::compareDirectory(const std::string& directory, const DiscLocation& disc) {
  IsoTree tree(disc);
  addVerified(0);
  // Paths still to visit, relative to the source root, with "" as the root itself. Only
  // directories also found on the disc are pushed, so a missing one gives a single error, not one
  // for each entry below it.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string relative = pending.back();
    pending.pop_back();
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(directory) / relative, ec)) entries.push_back(entry.path());
    if (ec) {
      error((relative.empty() ? "." : relative) + ": cannot read the source directory");
      continue;
    }
    // Directory iteration has no fixed order; sorting keeps the output repeatable.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      std::string name = relative.empty() ? entry.filename().string() : relative + "/" + entry.filename().string();
      Iso_Node* node = tree.find(name);
      bool isDir = fs::is_directory(entry, ec);  // follows links, as the image maker does
      if (!node) error(name + ": missing on the disc");
      else if (isDir && !IsoTree::isDirectory(node)) error(name + ": not a directory on the disc");
      else if (isDir) pending.push_back(name);
      else if (!IsoTree::isFile(node)) error(name + ": not a file on the disc");
      else compareFile(entry.string(), name, node);
    }
  }
}

void Verifier::compareRaw(const DiscLocation& source, const DiscLocation& disc) {
  // A disc's data ends where its file system says; an image file is
  // compared whole.
  int64_t bytes = -1;
  if (source.isDisc) {
    int64_t blocks = emu::isoVolumeBlocks(source.path, source.sessionStart);
    // The volume's block count is taken as an end position on the disc: end 12000 with session
    // start 10000 leaves 2000 blocks to compare.
    if (blocks > 0) bytes = (blocks - source.sessionStart) * emu::kBlockSize;
  }
  int in = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + source.path + ": " + strerror(errno));
  int onDisc = open(disc.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (onDisc < 0) {
    close(in);
    throw std::runtime_error("cannot open " + disc.path + ": " + strerror(errno));
  }
  // Moving the file offset here does no harm, as pread takes its own position.
  if (bytes < 0) bytes = lseek(in, 0, SEEK_END) - source.sessionStart * emu::kBlockSize;
  constexpr int64_t kChunk = 1 << 20;
  std::vector<char> a(kChunk), b(kChunk);
  // Adjacent differing chunks form one run and give one error: if chunks 3, 4 and 7 differ, two
  // are reported.
  bool inRun = false;
  addVerified(0);
  for (int64_t offset = 0; offset < bytes; offset += kChunk) {
    int64_t n = std::min(kChunk, bytes - offset);
    ssize_t gotA = pread(in, a.data(), static_cast<size_t>(n), source.sessionStart * emu::kBlockSize + offset);
    ssize_t gotB = pread(onDisc, b.data(), static_cast<size_t>(n), disc.sessionStart * emu::kBlockSize + offset);
    if (gotA != n) {
      error("cannot read the source at block " + std::to_string(offset / emu::kBlockSize));
      break;
    }
    if (gotB < n) {
      // A failed read returns -1, which counts as 0 bytes here, so the block named is the chunk's
      // first.
      error("the disc ends at block " + std::to_string((offset + std::max<ssize_t>(gotB, 0)) / emu::kBlockSize) +
            ", the source has " + std::to_string(bytes / emu::kBlockSize) + " blocks");
      break;
    }
    bool same = memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
    if (!same && !inRun) {
      int64_t at = 0;
      while (at < n && a[static_cast<size_t>(at)] == b[static_cast<size_t>(at)]) ++at;
      error("data differs at block " + std::to_string((offset + at) / emu::kBlockSize));
    }
    inRun = !same;
    addVerified(n);
  }
  close(in);
  close(onDisc);
}

}  // namespace vel::verify
