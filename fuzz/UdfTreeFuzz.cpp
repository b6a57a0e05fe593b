// The verify program's UDF reader on any disc. The input is a list of
// blocks, each a block number (2 bytes, little-endian, taken modulo the
// medium's 1024 blocks), a length (2 bytes, at most one block) and that
// many bytes, put at the start of their block of an otherwise empty
// medium; the tree is then opened as the newest session at block 0 or at
// the block the first byte names, and a few names are looked up and read.
// Nothing may be read outside the medium, and nothing may run or grow
// without bound.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "UdfTree.h"

using namespace vel::verify;

namespace {

constexpr int64_t kMediumBlocks = 1024;

// The medium the records describe, in a memory file.
FileHandle mediumOf(const uint8_t* data, size_t size) {
  FileHandle medium(memfd_create("udf-medium", MFD_CLOEXEC));
  if (!medium.valid() || ftruncate(medium.get(), kMediumBlocks * kBlockSize) != 0) return FileHandle();
  size_t at = 1;
  while (at + 4 <= size) {
    int64_t block = (data[at] | (data[at + 1] << 8)) % kMediumBlocks;
    size_t length = std::min<size_t>({static_cast<size_t>(data[at + 2] | (data[at + 3] << 8)),
                                      static_cast<size_t>(kBlockSize), size - at - 4});
    if (pwrite(medium.get(), data + at + 4, length, block * kBlockSize) != static_cast<ssize_t>(length))
      return FileHandle();
    at += 4 + length;
  }
  return medium;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiscLocation disc;
  disc.name = "fuzzed disc";
  disc.file = mediumOf(data, size);
  if (!disc.file.valid()) return 0;
  disc.sessionStart = size > 0 && (data[0] & 1) ? data[0] * 4 : 0;
  disc.isDisc = true;
  UdfTree tree(disc);
  int64_t bytes = 0;
  // The verify program reads a file only when its size is the source's.
  for (const char* path : {"file.txt", "dir/inner.bin", "dir", "a:b", "missing/x"}) {
    int64_t size = tree.fileSize(path);
    if (size < 0 || size > (64 << 20)) continue;
    tree.readFile(path, [&](const char*, int64_t n) { bytes += n; });
  }
  return bytes < 0;
}
