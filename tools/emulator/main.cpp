// Velemu: one program for every emulated drive tool. It answers as the tool
// its name says (cdrecord-dummy, cdrdao-dummy, growisofs-dummy,
// dvd+rw-format-dummy, mkisofs-dummy) and as the control command under any
// other name.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "CdrdaoEmulator.h"
#include "CdrecordEmulator.h"
#include "ControlCommand.h"
#include "DvdEmulator.h"

namespace {

struct Tool {
  const char* prefix;
  int (*run)(const std::vector<std::string>&);
};

const Tool kTools[] = {{"cdrecord", vel::emu::runCdrecord},     {"wodim", vel::emu::runCdrecord},
                       {"cdrdao", vel::emu::runCdrdao},         {"growisofs", vel::emu::runGrowisofs},
                       {"dvd+rw-format", vel::emu::runDvdFormat}, {"mkisofs", vel::emu::runMkisofs},
                       {"genisoimage", vel::emu::runMkisofs}};

}  // namespace

int main(int argc, char** argv) {
  // The emulator needs no rights of its own: a set-user-ID copy (the server
  // makes those of its writing tools) runs as its caller, so that the state
  // directory and the image maker named in the environment cannot be used
  // with someone else's rights.
  if ((getegid() != getgid() && setgid(getgid()) != 0) || (geteuid() != getuid() && setuid(getuid()) != 0)) {
    fprintf(stderr, "Velemu: cannot drop set-user-ID rights\n");
    return 126;
  }
  std::string name = argc > 0 ? argv[0] : "Velemu";
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (const Tool& tool : kTools)
      if (name.rfind(tool.prefix, 0) == 0) {
        int result = tool.run(args);
        fflush(stdout);
        return result;
      }
    return vel::emu::runControl(args);
  } catch (const std::exception& e) {
    // The state directory could not be read or written.
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 255;
  }
}
