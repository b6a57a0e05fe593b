// ToolSupport: what the emulated tools share: the drive lookup for a device
// argument, the output forms of SCSI commands and inquiry data, the fault
// switches that stop a tool, and the copying of data at an emulated speed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "DriveState.h"

namespace vel::emu {

constexpr int kExitFailure = 255;   // what the writing tools return on errors

struct Sense {
  int key = 0, code = 0, qual = 0;
  const char* text = "";
};

// Sense data of the situations the emulator reproduces.
extern const Sense kMediumAbsentTrayClosed;
extern const Sense kMediumAbsentTrayOpen;
extern const Sense kBecomingReady;
extern const Sense kWriteError;
extern const Sense kIncompatibleMedium;
extern const Sense kLbaOutOfRange;

// Prints one SCSI command as the tools do with -V: the "Executing" line,
// "CDB:" with the bytes, and either success or the sense block, then
// "cmd finished".
void printCommand(FILE* out, const char* name, const std::string& cdb, const Sense* failure);
// Prints the inquiry data of `drive` (Vendor_info, Identifikation, Revision).
void printInquiry(FILE* out, const Drive& drive);
// The 16-character product name of a drive kind.
std::string productName(const Drive& drive);

// Loads the drive named by `device` from the state directory and locks it;
// throws std::runtime_error with a tool-style message when there is none.
Drive openDrive(const std::string& device);

// When `drive` has the fault "hang" naming `tool` (or "all"/empty), sleeps
// until killed, printing nothing.
void hangIfAsked(const Drive& drive, const char* tool);

// Copies data at the drive's emulated speed: call `pace(bytesSoFar)` after
// each chunk; sleeps as needed for a rate of `bytesPerSecond` (0 = no limit).
class Pacer {
 public:
  explicit Pacer(double bytesPerSecond);
  void pace(int64_t bytesSoFar);
 private:
  double rate_;
  double start_;
};

// Reads from `fd` until `buffer` holds `size` bytes or the input ends;
// returns the bytes read, -1 on error.
int64_t readFully(int fd, char* buffer, int64_t size);
bool writeFully(int fd, const char* data, int64_t size, int64_t offset);

// The fill of the pipe `fd` in percent (100 when it is no pipe): the fifo
// figure of the writing tools' progress lines.
int fifoPercent(int fd);

// The ISO 9660 volume space size (blocks) of the session starting at
// `sessionStart` in the image file, or -1.
int64_t isoVolumeBlocks(const std::string& imagePath, int64_t sessionStart);

}  // namespace vel::emu
