// Velverify-dummy [maxSpeed=N] SOURCE DEVICE: the verify program for the
// drive emulator's drives. DEVICE (and SOURCE, for a disc copy) names an
// emulated drive (as its device path or bus address); its medium file is
// read. Same arguments, output and exit statuses as Velverify.
//
// It needs no rights: a set-user-ID copy gives them up before anything
// else, since the emulator's state directory comes from the environment.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "CallerRights.h"
#include "DriveState.h"
#include "VerifyRun.h"

using namespace vel::verify;

namespace {

// The medium of the emulated drive `device`, opened for reading.
DiscLocation openEmulatedDisc(const std::string& root, const std::string& device) {
  int index = vel::emu::State::resolve(root, device);
  if (index < 0) throw std::runtime_error("cannot open " + device + ": no such emulated drive");
  vel::emu::Drive drive = vel::emu::Drive::load(root, index);
  if (drive.trayOpen || !drive.medium.present() || drive.hasFault("nomedium"))
    throw std::runtime_error("cannot read " + device + ": no medium");
  DiscLocation where;
  where.name = device;
  where.sessionStart = drive.medium.lastDataSessionStart();
  if (where.sessionStart < 0)
    throw std::runtime_error("cannot read " + device + ": the medium holds no data track");
  where.file = FileHandle(open(drive.imagePath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!where.file.valid()) throw std::runtime_error("cannot open " + device + ": " + strerror(errno));
  where.isDisc = true;
  return where;
}

}  // namespace

int main(int argc, char** argv) {
  if (!dropRightsForGood()) return verifyFailed("cannot give up the program's rights");
  VerifyArguments arguments;
  if (!parseArguments(argc, argv, arguments)) return 2;
  OpenedDiscs discs;
  try {
    std::string root = vel::emu::State::root();
    discs.disc = openEmulatedDisc(root, arguments.device);
    if (vel::emu::State::resolve(root, arguments.source) >= 0)
      discs.sourceDisc = openEmulatedDisc(root, arguments.source);
  } catch (const std::exception& e) {
    return verifyFailed(e.what());
  }
  return verifyAndReport(arguments, discs);
}
