// ControlCommand: the operator's command "Velemu" for the emulated drives:
// list, add drives, insert and eject media, close trays, set fault switches,
// speed and autoload, and show or export what was written.
#pragma once

#include <string>
#include <vector>

namespace vel::emu {

// Runs one control command (arguments without the program name); returns
// the exit status. Prints the usage for unknown commands.
int runControl(const std::vector<std::string>& args);

}  // namespace vel::emu
