// Cdrecord runs the CD writing tool on one configured writer and reads
// every line it prints through a CdrecordParser: the medium's figures go
// into the connection's DiscInfo, the progress and the failed drive
// commands are kept for the caller, and the lines that end a run (a disc
// that may not fit, a closed disc, a drive asking to reload, ...) throw.
//
// Like every Process it lives on the stack of the operation that runs the
// tool, on the connection's thread; its destructor kills and reaps a child
// still running. The DiscInfo (may be null) must outlive it.
#pragma once

#include "burn/CdrecordParser.h"
#include "core/Process.h"

namespace vel {

struct BurnSettings;
struct DiscInfo;

class Cdrecord : public Process {
 public:
  // The program is the operation's cdrecordPath; the first argument
  // "dev=" with the device of writer `writerIndex`. Throws "no writer
  // reserved" when the index names no configured writer.
  Cdrecord(const BurnSettings& settings, int writerIndex, DiscInfo* discInfo);
  // The same on another drive's device (a reader's cdrecord device).
  struct Device {
    const char* name;
  };
  Cdrecord(const BurnSettings& settings, Device device, DiscInfo* discInfo);

  // The writer's warning that the data may not fit is then ignored.
  void allowOverburn() { parser_.allowOverburn(); }

  // The base operation, then the line is matched. Returns the line (null
  // at the end of output). Throws Exception* with the parser's failure
  // text; before "may not fit" and "restartWithoutMulti" the child is
  // terminated. A "timeout" of the line reader passes through.
  const char* nextLine(int timeoutSeconds) override;

  int lineKind() const { return parser_.lineKind(); }
  int fifo() const { return parser_.fifo(); }
  void progress(int& written, int& total) const { parser_.progress(written, total); }
  // A short reason for a failed write, or null (see CdrecordParser).
  const char* errorText() { return parser_.errorText(); }
  bool unitReady() const { return parser_.unitReady(); }
  bool becomingReady() const { return parser_.becomingReady(); }
  bool mediumAbsent() const { return parser_.mediumAbsent(); }
  bool trayClosedOrReady() const { return parser_.trayClosedOrReady(); }

  CdrecordParser& parser() { return parser_; }

  // The device of writer `writerIndex` (the "dev=" value); throws "no writer
  // reserved" for an index outside the configured writers.
  static const char* writerDevice(const BurnSettings& settings, int writerIndex);

 private:
  CdrecordParser parser_;
};

}  // namespace vel
