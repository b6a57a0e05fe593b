#include "CdDevice.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vel::verify {

bool isBlockDevice(int located) {
  struct stat st;
  return fstat(located, &st) == 0 && S_ISBLK(st.st_mode);
}

DiscLocation openCdDrive(const std::string& name, int located, int maxSpeed) {
  struct stat named;
  if (fstat(located, &named) != 0 || !S_ISBLK(named.st_mode))
    throw std::runtime_error(name + " is not a CD or DVD drive");
  // Opening the descriptor's own entry opens the very device located,
  // whatever the path names by now. O_NONBLOCK: a drive without a medium
  // opens too.
  std::string self = "/proc/self/fd/" + std::to_string(located);
  FileHandle drive(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!drive.valid()) throw std::runtime_error("cannot open " + name + ": " + strerror(errno));
  struct stat opened;
  if (fstat(drive.get(), &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != named.st_rdev ||
      ioctl(drive.get(), CDROM_GET_CAPABILITY, 0) < 0)
    throw std::runtime_error(name + " is not a CD or DVD drive");
  DiscLocation where;
  where.name = name;
  where.sessionStart = driveSessionStart(drive.get(), maxSpeed);
  where.file = std::move(drive);
  where.isDisc = true;
  return where;
}

}  // namespace vel::verify
