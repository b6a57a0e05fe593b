// CallerRights: the rights of a set-user-ID (or set-group-ID) program
// against those of its caller. Paths the caller names are resolved with
// the caller's rights only; the program's own rights are given up for good
// before any source is read. Not thread-safe (the ids are process-wide).
#pragma once

#include <sys/types.h>

#include <string>

#include "FileHandle.h"

namespace vel::verify {

// For its lifetime the effective user and group ids are the real ones (the
// caller's); the saved ids keep the program's rights for afterwards. Throws
// std::runtime_error when the ids cannot be changed.
class CallerRights {
 public:
  CallerRights();
  ~CallerRights();
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;

 private:
  uid_t programUid_;
  gid_t programGid_;
};

// `path` resolved with the caller's rights as an O_PATH descriptor (nothing
// is opened for reading, no device is touched); invalid with errno set when
// the caller cannot reach it.
FileHandle locateAsCaller(const std::string& path);

// Sets every user and group id to the real ones and checks that neither
// root's nor the program's ids can be taken back. False when that fails:
// the program must then stop.
bool dropRightsForGood();

}  // namespace vel::verify
