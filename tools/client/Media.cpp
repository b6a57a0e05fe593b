/*
 * Holds the media table and the lookups on it by enum value and by command-line word, plus the
 * file size rule for CDs. The rows are constant, so the references and pointers handed out stay
 * valid for the whole run.
 */
#include "Media.h"

#include <strings.h>

namespace vel::client {

namespace {

constexpr uint64_t kCDBytes = 360000ULL * 2048;  // 80 minutes
constexpr uint64_t kDVDBytes = 4700372992ULL;
constexpr uint64_t kDVDDualLayerBytes = 8547991552ULL;
constexpr uint64_t kBDBytes = 25025314816ULL;
constexpr uint64_t kBDDualLayerBytes = 50050629632ULL;

// The order matters twice: mediumNames lists the words in this order, and mediumRow falls back on
// the first row, the CD. Kinds without a dual-layer disc repeat their capacity as the largest.
const MediumRow kMedia[] = {
    {Medium::kCD, "cd", nullptr, "CD of 80 minutes", kCDBytes, kCDBytes},
    {Medium::kDVDPlusRW, "dvd+rw", "DVD+RW", "DVD+RW", kDVDBytes, kDVDBytes},
    {Medium::kDVDPlusR, "dvd+r", "DVD+R", "DVD+R (dual layer)", kDVDBytes, kDVDDualLayerBytes},
    {Medium::kDVDMinusR, "dvd-r", "DVD-R", "DVD-R (dual layer)", kDVDBytes, kDVDDualLayerBytes},
    {Medium::kDVDMinusRW, "dvd-rw", "DVD-RW", "DVD-RW", kDVDBytes, kDVDBytes},
    {Medium::kBDR, "bd-r", "BD-R", "BD-R (dual layer)", kBDBytes, kBDDualLayerBytes},
    {Medium::kBDRE, "bd-re", "BD-RE", "BD-RE (dual layer)", kBDBytes, kBDDualLayerBytes},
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

std::string largeFileProblem(Medium medium, const std::vector<uint64_t>& sizes) {
  for (uint64_t size : sizes) {
    // A file of 4294967295 bytes passes and one of 4294967296 is refused. The first file over the
    // limit decides the message.
    if (medium == Medium::kCD && size > kLargestCDFile) {
      return "a file of " + std::to_string(size) + " bytes (4 GB or more) needs a DVD or BD medium";
    }
  }
  return "";
}

}  // namespace vel::client
