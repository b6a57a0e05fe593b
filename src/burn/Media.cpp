/*
 * Answers medium lookups from one constant table, by the client's word or by the option record's
 * code, and derives a block count from a row's capacity. Results point into that static table, so
 * callers free nothing.
 */
#include "burn/Media.h"

#include <strings.h>

#include "burn/Options.h"

namespace vel {

namespace {

constexpr long long kCDBytes = 359849LL * 2048;
constexpr long long kDVDBytes = 4700372992LL;
constexpr long long kDVDDualLayerBytes = 8547991552LL;
constexpr long long kBDBytes = 25025314816LL;
constexpr long long kBDDualLayerBytes = 50050629632LL;

// The CD row has to stay first: mediumByCode falls back to it for an unknown code.
const MediumKind kMedia[] = {
    {Options::kMediumCD, "CD-R", MediumFamily::kCD, false, false, false, kCDBytes, kCDBytes},
    {Options::kMediumDVDplusRW, "DVD+RW", MediumFamily::kDVD, false, false, true, kDVDBytes, kDVDDualLayerBytes},
    {Options::kMediumDVDplusR, "DVD+R", MediumFamily::kDVD, false, false, false, kDVDBytes, kDVDDualLayerBytes},
    {Options::kMediumDVDminusR, "DVD-R", MediumFamily::kDVD, true, false, false, kDVDBytes, kDVDDualLayerBytes},
    {Options::kMediumDVDminusRW, "DVD-RW", MediumFamily::kDVD, true, true, true, kDVDBytes, kDVDDualLayerBytes},
    {Options::kMediumBDR, "BD-R", MediumFamily::kBD, true, false, false, kBDBytes, kBDDualLayerBytes},
    {Options::kMediumBDRE, "BD-RE", MediumFamily::kBD, false, false, true, kBDBytes, kBDDualLayerBytes},
};

}  // namespace

const MediumKind* mediumByWord(const char* word) {
  for (const MediumKind& medium : kMedia) {
    if (medium.code != Options::kMediumCD && strcasecmp(word, medium.word) == 0) return &medium;
  }
  return nullptr;
}

const MediumKind& mediumByCode(int code) {
  for (const MediumKind& medium : kMedia) {
    if (medium.code == code) return medium;
  }
  return kMedia[0];
}

// Kept by hand in the table's order; a new row needs its word added here too.
const char* mediumWords() { return "CD-R | DVD+RW | DVD+R | DVD-R | DVD-RW | BD-R | BD-RE"; }

// 4700372992 bytes give 2295104 blocks. The division comes before the cast, since the byte count
// itself exceeds int.
int mediumBlocks(const MediumKind& medium) { return static_cast<int>(medium.capacity / 2048); }

}  // namespace vel
