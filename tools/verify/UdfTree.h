// UdfTree: the UDF file system of a disc's newest session, read through the
// disc's open descriptor. It serves what the ISO 9660 tree cannot hold: a
// file of 4 GiB or more, which the image maker (-allow-limited-size) writes
// whole only into the image's UDF part.
//
// It reads the structures the image maker writes: the anchor 256 blocks
// behind the session start (every other address of a later session counts
// from block 0 of the disc; on an overwritable disc, whose session start
// reads 0, the newest anchor below the ISO 9660 root), the volume descriptors (one partition, a
// logical volume of 2048-byte blocks), the file set, and file entries
// (plain or extended) with short, long or embedded allocation descriptors.
// Names are looked up one by one along a path; nothing is listed.
//
// A disc is outside input: nothing here opens a path, every block comes
// from the descriptor the caller opened, no block outside the medium or
// the partition is read, a directory is read into memory only up to
// kMaxDirectoryBytes and a file's allocation descriptors are followed only
// up to kMaxExtents. Not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "DiscImage.h"

namespace vel::verify {

class UdfTree {
 public:
  static constexpr int64_t kMaxDirectoryBytes = 16 << 20;
  static constexpr int kMaxExtents = 1 << 16;

  // Reads the UDF volume of the session at `where` (whose descriptor must
  // outlive the tree). A disc without one gives a tree that finds nothing.
  explicit UdfTree(const DiscLocation& where);

  bool found() const { return found_; }
  // The size of the file (not a directory) at `path` ("a/b/c", relative to
  // the root), or -1 when there is none.
  int64_t fileSize(const std::string& path) const;
  // Calls `chunk(data, size)` for the contents of the file at `path`; false
  // when it is missing or a block of it cannot be read.
  template <class F>
  bool readFile(const std::string& path, F&& chunk) const;

 private:
  // A piece of a file: `bytes` from partition block `block`, or zeros
  // (an extent allocated but not written, or not allocated).
  struct Extent {
    int64_t block = 0;
    int64_t bytes = 0;
    bool zeros = false;
  };
  // A file entry: a directory or a file, its size and where its data lies
  // (extents, or the bytes embedded in the entry).
  struct Entry {
    bool directory = false;
    int64_t size = 0;
    std::vector<Extent> extents;
    std::vector<uint8_t> embedded;
    bool isEmbedded = false;
  };

  using Sink = void (*)(void*, const char*, int64_t);
  bool readFileInto(const std::string& path, Sink sink, void* context) const;
  bool readBlocks(int64_t discBlock, int64_t count, uint8_t* out) const;
  bool readDescriptor(int64_t discBlock, uint16_t id, uint8_t* block) const;
  int64_t anchorBlock(int64_t sessionStart) const;
  bool findVolume(int64_t sessionStart);
  bool readEntry(int64_t block, Entry& entry) const;
  bool addExtents(const uint8_t* ads, int64_t length, int type, Entry& entry) const;
  bool readData(const Entry& entry, Sink sink, void* context) const;
  bool findChild(const Entry& directory, const std::string& name, int64_t& block) const;
  bool findEntry(const std::string& path, Entry& entry) const;

  int fd_ = -1;
  int64_t mediumBlocks_ = 0;
  int64_t partitionStart_ = 0;   // disc block of partition block 0
  int64_t partitionBlocks_ = 0;  // blocks the partition holds, within the medium
  int64_t rootBlock_ = -1;       // partition block of the root directory's entry
  bool found_ = false;
};

template <class F>
bool UdfTree::readFile(const std::string& path, F&& chunk) const {
  return readFileInto(
      path,
      [](void* c, const char* data, int64_t size) {
        (*static_cast<std::remove_reference_t<F>*>(c))(data, size);
      },
      &chunk);
}

}  // namespace vel::verify
