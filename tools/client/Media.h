// Media: the discs the client can ask for, in one table: the --medium
// word, the server's setMedium word, the name shown to the user, and the
// capacities of single- and dual-layer discs; the size check before an
// upload (MediumCapacity.h) holds the disc against the largest. Constant
// data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::client {

enum class Medium { kCD, kDVDPlusRW, kDVDPlusR, kDVDMinusR, kDVDMinusRW, kBDR, kBDRE };

struct MediumRow {
  Medium medium;
  const char* name;        // --medium word: cd, dvd+rw, ...
  const char* serverWord;  // setMedium word; null for a CD (the server's default)
  const char* label;       // as the user reads it
  uint64_t capacity;       // bytes on a single-layer disc
  uint64_t largest;        // bytes on the largest disc of its kind (dual layer where there is one)
};

const MediumRow& mediumRow(Medium medium);
// The row of a --medium word (without regard to case), or null.
const MediumRow* mediumNamed(const std::string& name);
// "cd|dvd+rw|dvd+r|dvd-r|dvd-rw|bd-r|bd-re"
std::string mediumNames();

// The largest file a CD image holds (ISO 9660): 4 GiB - 1 bytes.
constexpr uint64_t kLargestCDFile = (uint64_t{1} << 32) - 1;

// Empty when files of `sizes` (bytes) can go onto `medium` (on a CD none
// of 4 GiB or more, which ISO 9660 cannot hold); else the reason.
std::string largeFileProblem(Medium medium, const std::vector<uint64_t>& sizes);

}  // namespace vel::client
