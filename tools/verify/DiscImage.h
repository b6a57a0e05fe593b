// DiscImage: the data a device holds, read through its open descriptor as
// one ISO 9660 file system (through libisofs, with Rock Ridge) or as raw
// blocks. Nothing here opens a path: the callers open what they are allowed
// to open and hand over the descriptors. Not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "FileHandle.h"

struct Iso_Image;
struct Iso_Node;

namespace vel::verify {

constexpr int64_t kBlockSize = 2048;

// The data of a disc or image file: its open descriptor, the first block of
// its newest data session and the name it was given (for messages).
struct DiscLocation {
  std::string name;
  FileHandle file;
  int64_t sessionStart = 0;
  bool isDisc = false;  // a device or emulated medium, not an image file
};

// The first block of the newest data session of the CD drive open as `fd`
// (0 when the drive reports none); asks the drive to read at `maxSpeed`
// when that is above 0.
int64_t driveSessionStart(int fd, int maxSpeed);
// The size in blocks that the ISO 9660 volume starting at `sessionStart`
// records (counted from block 0), or -1 when there is none.
int64_t isoVolumeBlocks(int fd, int64_t sessionStart);

class IsoTree {
 public:
  // Imports the file system of the session at `where`, read through its
  // descriptor (which must outlive the tree); throws on failure.
  explicit IsoTree(const DiscLocation& where);
  ~IsoTree();
  IsoTree(const IsoTree&) = delete;
  IsoTree& operator=(const IsoTree&) = delete;

  // The node at `path` ("a/b/c", relative to the root), or null. On a disc
  // without Rock Ridge or Joliet names a name is also found in the form
  // the image maker gives it there (README.TXT for readme.txt).
  Iso_Node* find(const std::string& path) const;
  static bool isDirectory(Iso_Node* node);
  static bool isFile(Iso_Node* node);
  static int64_t fileSize(Iso_Node* node);
  // Calls `chunk(data, size)` for the contents of a file node; false on a
  // read error.
  template <class F>
  static bool readFile(Iso_Node* node, F&& chunk);

 private:
  static bool readFileInto(Iso_Node* node, void (*sink)(void*, const char*, int64_t), void* context);
  Iso_Image* image_ = nullptr;
};

template <class F>
bool IsoTree::readFile(Iso_Node* node, F&& chunk) {
  return readFileInto(
      node,
      [](void* c, const char* data, int64_t size) {
        (*static_cast<std::remove_reference_t<F>*>(c))(data, size);
      },
      &chunk);
}

}  // namespace vel::verify
