// VerifyRun: the part of a verify run that the drive program and the
// emulated one share: the command line [maxSpeed=N] SOURCE DEVICE, the
// comparison once the discs are open, the closing line and the exit status
// (0 faithful, 1 differences found, 2 the comparison could not be made).
#pragma once

#include <optional>
#include <string>

#include "DiscImage.h"

namespace vel::verify {

struct VerifyArguments {
  int maxSpeed = 0;
  std::string source;
  std::string device;
};

// Reads the command line; prints the usage and returns false when it does
// not fit.
bool parseArguments(int argc, char** argv, VerifyArguments& arguments);

// The discs of a run, opened by the caller of verifyAndReport: the one to
// check, and the source when the source is a disc (a copy).
struct OpenedDiscs {
  DiscLocation disc;
  std::optional<DiscLocation> sourceDisc;
};

// Compares the source with the disc and prints the result; returns the
// exit status. A source that is not a disc is opened here, with the rights
// the process holds: the caller must have given up any others.
int verifyAndReport(const VerifyArguments& arguments, const OpenedDiscs& discs);

// Prints "Verify failed: " + text; returns the exit status 2.
int verifyFailed(const std::string& text);

}  // namespace vel::verify
