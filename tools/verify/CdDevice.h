// CdDevice: opens one of the machine's CD/DVD drives for reading. The path
// is resolved with the caller's rights; only the open of the drive itself
// uses the program's rights, and only when what the path names is a block
// device of the kernel's CD-ROM layer (it answers CDROM_GET_CAPABILITY):
// every other file and block device (disks, loop devices, partitions) is
// refused, so that the program reads no data its caller could not.
#pragma once

#include <string>

#include "DiscImage.h"

namespace vel::verify {

// True when the O_PATH descriptor `located` names a block device.
bool isBlockDevice(int located);

// Opens the drive `located` (from locateAsCaller) names, with the rights
// the process holds, and reads its session start. `name` is the argument
// as given, for messages. Throws std::runtime_error when it is not a CD/DVD
// drive or cannot be opened.
DiscLocation openCdDrive(const std::string& name, int located, int maxSpeed);

}  // namespace vel::verify
