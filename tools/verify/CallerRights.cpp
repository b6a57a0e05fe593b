#include "CallerRights.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vel::verify {

CallerRights::CallerRights() : programUid_(geteuid()), programGid_(getegid()) {
  // The group first: changing it needs the program's user rights.
  if (setegid(getgid()) != 0 || seteuid(getuid()) != 0)
    throw std::runtime_error("cannot take the caller's rights");
}

CallerRights::~CallerRights() {
  // The user first, so that the group can be set back.
  if (seteuid(programUid_) != 0 || setegid(programGid_) != 0) _exit(2);
}

FileHandle locateAsCaller(const std::string& path) {
  int fd = -1, error = 0;
  {
    CallerRights caller;
    fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    error = errno;
  }
  errno = error;
  return FileHandle(fd);
}

bool dropRightsForGood() {
  uid_t uid = getuid(), programUid = geteuid();
  gid_t gid = getgid(), programGid = getegid();
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) return false;
  // None of these may succeed any more (each is a no-op when the id is the
  // caller's own).
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return false;
  if (uid != programUid && seteuid(programUid) == 0) return false;
  if (uid != 0 && gid != programGid && setegid(programGid) == 0) return false;
  return true;
}

}  // namespace vel::verify
