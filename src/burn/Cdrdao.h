// Cdrdao runs the disc copying tool (configured cdrdaoPath) and reads its
// lines through a CdrdaoParser: whether the master's first track holds
// data (into the connection's DiscInfo) and the progress of the copy.
// CdrdaoParser works on text alone and is tested from captured output.
//
// Both belong to one tool run on the connection's thread; no lock. The
// DiscInfo (may be null) must outlive them. Cdrdao's destructor kills and
// reaps a child still running.
#pragma once

#include "core/Process.h"

namespace vel {

struct BurnSettings;
struct DiscInfo;

class CdrdaoParser {
 public:
  enum LineKind { kOtherLine = 0, kProgressLine = 1 };

  explicit CdrdaoParser(DiscInfo* discInfo) : discInfo_(discInfo) {}

  // Matches one line: a track list line "1 DATA ..." marks the first
  // track as data; "Wrote N of M MB (Buffer B%" is a progress line.
  void parseLine(const char* line);
  int lineKind() const { return lineKind_; }
  // Valid after a progress line.
  int buffer() const { return buffer_; }
  int written() const { return written_; }
  int total() const { return total_; }

 private:
  DiscInfo* discInfo_;
  int lineKind_ = kOtherLine;
  int buffer_ = 100;
  int written_ = 0;
  int total_ = 0;
};

class Cdrdao : public Process {
 public:
  // A process on the operation's cdrdaoPath; callers add the arguments.
  Cdrdao(const BurnSettings& settings, DiscInfo* discInfo);

  // The base operation, then the line is matched. Throws nothing of its
  // own; a "timeout" of the line reader passes through.
  const char* nextLine(int timeoutSeconds) override;

  int lineKind() const { return parser_.lineKind(); }
  int buffer() const { return parser_.buffer(); }
  int written() const { return parser_.written(); }
  int total() const { return parser_.total(); }
  const CdrdaoParser& parser() const { return parser_; }

 private:
  CdrdaoParser parser_;
};

}  // namespace vel
