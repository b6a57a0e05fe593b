// Owning handles for the C resources the server opens: a stdio stream
// (FileHandle), a directory stream (DirHandle) and a file descriptor
// (DescriptorHandle). Each closes what it holds when it goes out of scope,
// on every path out, exceptions included; release() hands the resource
// back without closing it. A handle belongs to one thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace vel {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A descriptor; negative values hold nothing.
class DescriptorHandle {
 public:
  explicit DescriptorHandle(int descriptor = -1) : descriptor_(descriptor) {}
  ~DescriptorHandle() { reset(); }
  DescriptorHandle(const DescriptorHandle&) = delete;
  DescriptorHandle& operator=(const DescriptorHandle&) = delete;

  int get() const { return descriptor_; }
  bool isOpen() const { return descriptor_ >= 0; }
  // Closes the descriptor held, if any, and holds `descriptor` instead.
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = descriptor;
  }
  int release() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_;
};

}  // namespace vel
