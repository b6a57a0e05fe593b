// CdrecordEmulator: the program that answers as cdrecord-dummy. It parses a
// cdrecord command line and runs it against the emulated drive named by
// "dev=": bus scan, inquiry, ATIP, TOC, multi-session info, tray moves,
// blanking and writing data and audio tracks, with the output lines and exit
// codes of the real tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::emu {

struct CdrecordTrack {
  std::string path;     // file, "-" for standard input, or a device (-isosize)
  bool audio = false;
  bool pad = false;
  bool isosize = false;
  int64_t tsize = -1;   // bytes, -1 when not given
  int64_t padsize = 0;  // blocks
};

struct CdrecordArgs {
  std::string device;
  std::string blank;
  int verbose = 0, scsiVerbose = 0;
  int speed = -1, gracetime = -1;
  bool dummy = false, multi = false, overburn = false, dao = false;
  bool eject = false, load = false, atip = false, toc = false, msinfo = false;
  bool scanbus = false, inq = false, version = false, help = false;
  std::vector<CdrecordTrack> tracks;
  std::string error;    // set when the command line is not understood
};

// Parses a cdrecord command line (without the program name).
CdrecordArgs parseCdrecordArgs(const std::vector<std::string>& args);
// Parses a size as cdrecord does ("300s" sectors, "10k", "5m", plain bytes); -1 if bad.
int64_t parseCdrecordSize(const std::string& text);

int runCdrecord(const std::vector<std::string>& args);

}  // namespace vel::emu
