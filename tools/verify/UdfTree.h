// UdfTree: the UDF file system of a disc's newest session, read through the
// disc's open descriptor with libudfread. It serves what the ISO 9660 tree
// cannot hold: a file of 4 GiB or more, which the image maker
// (-allow-limited-size) writes whole only into the image's UDF part.
//
// Nothing here opens a path: every block comes from the descriptor the
// caller opened, and every block asked for is checked against the size of
// what the descriptor holds, so a hostile disc cannot make it read outside
// the medium. Not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "DiscImage.h"

struct udfread;

namespace vel::verify {

class UdfTree {
 public:
  // Opens the UDF volume of the session at `where` (whose descriptor must
  // outlive the tree). A disc without one gives a tree that finds nothing.
  explicit UdfTree(const DiscLocation& where);
  ~UdfTree();
  UdfTree(const UdfTree&) = delete;
  UdfTree& operator=(const UdfTree&) = delete;

  bool found() const { return udf_ != nullptr; }
  // The size of the regular file at `path` ("a/b/c", relative to the root),
  // or -1 when there is none.
  int64_t fileSize(const std::string& path) const;
  // Calls `chunk(data, size)` for the contents of the file at `path`; false
  // when it is missing or a block cannot be read.
  template <class F>
  bool readFile(const std::string& path, F&& chunk) const;

 private:
  struct Blocks;
  bool readFileInto(const std::string& path, void (*sink)(void*, const char*, int64_t), void* context) const;
  std::unique_ptr<Blocks> blocks_;
  udfread* udf_ = nullptr;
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
