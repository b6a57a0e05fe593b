#include "Media.h"

#include <strings.h>

namespace vel::client {

namespace {

constexpr uint64_t kCDBytes = 359849ULL * 2048;
constexpr uint64_t kDVDBytes = 4700372992ULL;
constexpr uint64_t kDVDDualLayerBytes = 8547991552ULL;
constexpr uint64_t kBDBytes = 25025314816ULL;
constexpr uint64_t kBDDualLayerBytes = 50050629632ULL;

const MediumRow kMedia[] = {
    {Medium::kCD, "cd", nullptr, kCDBytes, kCDBytes},
    {Medium::kDVDPlusRW, "dvd+rw", "DVD+RW", kDVDBytes, kDVDBytes},
    {Medium::kDVDPlusR, "dvd+r", "DVD+R", kDVDBytes, kDVDDualLayerBytes},
    {Medium::kDVDMinusR, "dvd-r", "DVD-R", kDVDBytes, kDVDDualLayerBytes},
    {Medium::kDVDMinusRW, "dvd-rw", "DVD-RW", kDVDBytes, kDVDBytes},
    {Medium::kBDR, "bd-r", "BD-R", kBDBytes, kBDDualLayerBytes},
    {Medium::kBDRE, "bd-re", "BD-RE", kBDBytes, kBDDualLayerBytes},
};

}  // namespace

const MediumRow& mediumRow(Medium medium) {
  for (const MediumRow& row : kMedia) {
    if (row.medium == medium) return row;
  }
  return kMedia[0];
}

const MediumRow* mediumNamed(const std::string& name) {
  for (const MediumRow& row : kMedia) {
    if (strcasecmp(name.c_str(), row.name) == 0) return &row;
  }
  return nullptr;
}

std::string mediumNames() {
  std::string names;
  for (const MediumRow& row : kMedia) names += (names.empty() ? "" : "|") + std::string(row.name);
  return names;
}

std::string sizeProblem(Medium medium, const std::vector<uint64_t>& sizes) {
  const MediumRow& row = mediumRow(medium);
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    if (medium == Medium::kCD && size > kLargestCDFile) {
      return "a file of " + std::to_string(size) + " bytes (4 GB or more) needs a DVD or BD medium";
    }
    total += size;
  }
  if (total <= row.largest) return "";
  return std::to_string(total) + " bytes do not fit on a " + row.name + " (" + std::to_string(row.largest) +
         " bytes)";
}

}  // namespace vel::client
