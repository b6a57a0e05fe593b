// CdrdaoEmulator: the program that answers as cdrdao-dummy. It knows the
// "copy" command (a disc-at-once copy of the reader's medium onto the
// writer's blank medium, "--simulate" writes nothing) and prints cdrdao's
// track table and "Wrote N of M MB" progress lines.
#pragma once

#include <string>
#include <vector>

namespace vel::emu {

int runCdrdao(const std::vector<std::string>& args);

}  // namespace vel::emu
