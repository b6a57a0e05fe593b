/*
 * Maps writerIndex to its drive status; -1 must be excluded beforehand.
 */
#include "burn/BurnConnection.h"

#include "burn/Drives.h"

namespace vel {

DriveStatus& BurnConnection::writerStatus() { return drives().writers[writerIndex]; }

}  // namespace vel
