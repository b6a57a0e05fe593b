// A small file system of its own (tmpfs) mounted over a test's directory,
// so that a test can fill it up or keep other programs from changing its
// room. Mounting needs root: check mounted() and skip without it. The
// mount goes away with the object (detached, also while something inside
// is still open), so a failing check never leaves it behind. Used by the
// test thread that made it.
#pragma once

#include <string>

namespace vel::test {

class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, int megabytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace vel::test
