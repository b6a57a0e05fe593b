// Velverify [maxSpeed=N] SOURCE DEVICE: checks that DEVICE holds what SOURCE
// holds. SOURCE is a data directory, an ISO image file or a second device
// (a disc copy). Prints the MB verified as lone numbers, one "error: ..."
// line per difference and a closing line; exits 0 when the disc is faithful,
// 1 when differences were found, 2 when the comparison could not be made.
// Under the name Velverify-dummy the devices are drives of the drive emulator.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "DiscImage.h"
#include "DriveState.h"
#include "Verifier.h"

namespace {

// Run set-user-ID (to read the drives), the program reads sources only as
// its caller may, and devices only when they are block devices: it cannot be
// used to look into files its caller could not read. The emulated variant
// needs no rights and drops them.
bool checkCallerRights(bool emulated, const std::string& source, const std::string& device) {
  bool privileged = geteuid() != getuid() || getegid() != getgid();
  if (!privileged) return true;
  if (emulated) return setgid(getgid()) == 0 && setuid(getuid()) == 0;
  struct stat st;
  bool deviceOk = stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  bool sourceIsDevice = stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  return deviceOk && (sourceIsDevice || access(source.c_str(), R_OK) == 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "Velverify";
  bool emulated = name.size() >= 6 && name.compare(name.size() - 6, 6, "-dummy") == 0;
  int maxSpeed = 0, argi = 1;
  if (argi < argc && std::string(argv[argi]).rfind("maxSpeed=", 0) == 0) maxSpeed = std::atoi(argv[argi++] + 9);
  if (argc - argi != 2) {
    printf("usage: Velverify [maxSpeed=N] SOURCE DEVICE\n");
    return 2;
  }
  std::string source = argv[argi], device = argv[argi + 1];
  if (!checkCallerRights(emulated, source, device)) {
    printf("Verify failed: %s or %s may not be read\n", source.c_str(), device.c_str());
    return 2;
  }
  vel::verify::Verifier verifier(stdout);
  try {
    vel::verify::DiscLocation disc = vel::verify::locateDisc(device, emulated, maxSpeed);
    struct stat st;
    bool sourceIsDevice = emulated ? vel::emu::State::resolve(vel::emu::State::root(), source) >= 0
                                   : stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (sourceIsDevice) {
      verifier.compareRaw(vel::verify::locateDisc(source, emulated, maxSpeed), disc);
    } else if (stat(source.c_str(), &st) != 0) {
      printf("cannot open %s\n", source.c_str());
      return 2;
    } else if (S_ISDIR(st.st_mode)) {
      verifier.compareDirectory(source, disc);
    } else {
      verifier.compareRaw(vel::verify::DiscLocation{source, 0, false}, disc);
    }
  } catch (const std::exception& e) {
    printf("Verify failed: %s\n", e.what());
    return 2;
  }
  if (verifier.errors() > 0) {
    printf("Verify failed: %d error%s\n", verifier.errors(), verifier.errors() == 1 ? "" : "s");
    return 1;
  }
  printf("Verify finished: 0 errors\n");
  return 0;
}
