#include "support/TmpfsMount.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace vel::test {

TmpfsMount::TmpfsMount(const std::string& dir, int megabytes) : dir_(dir) {
  std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
  // Through syscall: <sys/mount.h> clashes with <linux/fs.h> in glibc 2.36.
  mounted_ = syscall(SYS_mount, "tmpfs", dir.c_str(), "tmpfs", 0UL, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  const int detach = 2;  // MNT_DETACH
  if (mounted_) syscall(SYS_umount2, dir_.c_str(), detach);
}

}  // namespace vel::test
