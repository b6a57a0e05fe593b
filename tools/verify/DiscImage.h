// DiscImage: the data a device holds, opened for reading as one ISO 9660
// file system (through libisofs, with Rock Ridge) or as raw blocks. Owns the
// open descriptor and the imported image; not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct Iso_Image;
struct Iso_Node;

namespace vel::verify {

// Where the data of a disc lives: a file or device and the first block of
// its newest data session.
struct DiscLocation {
  std::string path;
  int64_t sessionStart = 0;
  bool isDisc = false;    // a device or emulated medium, not an image file
};

// Resolves a device argument. With `emulated` the device names a drive of
// the drive emulator (its medium file is read); otherwise the device or file
// itself is read, the session start taken from the drive's multi-session
// information. Throws std::runtime_error with a message for the user.
DiscLocation locateDisc(const std::string& device, bool emulated, int maxSpeed);

class IsoTree {
 public:
  // Imports the file system of the session at `where`; throws on failure.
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
      node, [](void* c, const char* data, int64_t size) { (*static_cast<F*>(c))(data, size); }, &chunk);
}

}  // namespace vel::verify
