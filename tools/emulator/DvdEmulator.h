// DvdEmulator: the programs that answer as growisofs-dummy and
// dvd+rw-format-dummy on the emulated DVD+R and DVD+RW media, and the
// mkisofs front end (mkisofs-dummy) that lets the real image maker import
// the previous session of an emulated medium ("-M" naming an emulated drive).
#pragma once

#include <string>
#include <vector>

namespace vel::emu {

int runGrowisofs(const std::vector<std::string>& args);
int runDvdFormat(const std::vector<std::string>& args);
int runMkisofs(const std::vector<std::string>& args);

// The real image maker: $VEL_MKISOFS, else genisoimage or mkisofs from PATH
// (never one of the emulator's own names); "" when none is found.
std::string realMkisofs();
// Replaces the device after "-M" (or "-prev-session") by the medium file of
// the emulated drive it names; other arguments stay as they are.
std::vector<std::string> resolvePreviousSession(const std::vector<std::string>& args);

}  // namespace vel::emu
