// DiscInfo is the medium record of one command-protocol connection: the
// figures of the medium and of the image that the writing tools report.
// The connection's Server owns it and initialises it once; the burning
// operations overwrite single fields and the statistics read them. Used
// only by the connection's own thread, so it needs no lock.
#pragma once

#include <climits>

namespace vel {

struct DiscInfo {
  int blocksTotal = 0;
  int blocksCurrent = 0;
  int blocksRemaining = 0;
  int sectorSize = 2048;
  int imageExtents = 0;
  int isBlank = 0;
  int singleSession = 0;
  int erasable = 0;
  int imageKBytes = 0;
  int firstTrackIsData = 0;
  int msinfoStart = -1;
  int msinfoNext = -1;
  // -1 is taken to mean a DVD+RW.
  int manufacturerIndex = -2;
  // Never 0.
  int writeSpeed = 1;
};

// A figure worked out in 64 bits from what a tool printed, as an int of
// the medium record or of a progress line: bounded to int's range, since
// a tool's numbers may be anything and their sums must not overflow.
inline int boundedFigure(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace vel
