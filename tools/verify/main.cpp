// Velverify [maxSpeed=N] SOURCE DEVICE: checks that the disc in the CD/DVD
// drive DEVICE holds what SOURCE holds. SOURCE is a data directory, an ISO
// image file or a second drive (a disc copy). Prints the MB verified as lone
// numbers, one "error: ..." line per difference and a closing line; exits 0
// when the disc is faithful, 1 when differences were found, 2 when the
// comparison could not be made.
//
// Installed set-user-ID root so that members of its group can read the
// drives. Both paths are resolved with the caller's rights; the program's
// rights serve only to open a drive, and only one of the CD-ROM layer (any
// other file or block device is refused); then they are given up for good
// before the source is opened, so the source is read exactly as the caller
// could read it.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "CallerRights.h"
#include "CdDevice.h"
#include "VerifyRun.h"

using namespace vel::verify;

namespace {

// Opens the drive and, when the source is a drive too, the source drive.
OpenedDiscs openDrives(const VerifyArguments& arguments) {
  FileHandle device = locateAsCaller(arguments.device);
  if (!device.valid()) throw std::runtime_error("cannot open " + arguments.device + ": " + strerror(errno));
  FileHandle source = locateAsCaller(arguments.source);
  OpenedDiscs discs;
  discs.disc = openCdDrive(arguments.device, device.get(), arguments.maxSpeed);
  if (source.valid() && isBlockDevice(source.get()))
    discs.sourceDisc = openCdDrive(arguments.source, source.get(), arguments.maxSpeed);
  return discs;
}

}  // namespace

int main(int argc, char** argv) {
  VerifyArguments arguments;
  if (!parseArguments(argc, argv, arguments)) {
    dropRightsForGood();
    return 2;
  }
  OpenedDiscs discs;
  std::string failure;
  try {
    discs = openDrives(arguments);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!dropRightsForGood()) return verifyFailed("cannot give up the program's rights");
  if (!failure.empty()) return verifyFailed(failure);
  return verifyAndReport(arguments, discs);
}
