#include "MediumCapacity.h"

#include "ClientError.h"
#include "ProgressDisplay.h"

namespace vel::client {

namespace {

constexpr uint64_t kBlock = 2048;
// The system area, the volume descriptors, path tables and the root
// folders of the names tables, with room to spare.
constexpr uint64_t kFixedBlocks = 300;

const MediumCapacity kCapacities[] = {
    {Medium::kCD, "CD of 80 minutes", 360000 * kBlock},
    {Medium::kDVDPlusRW, "DVD+RW", 4700372992ULL},
    {Medium::kDVDPlusR, "DVD+R", 4700372992ULL},
};

uint64_t blocksOf(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

}  // namespace

const MediumCapacity& capacityOf(Medium medium) {
  for (const MediumCapacity& row : kCapacities) {
    if (row.medium == medium) return row;
  }
  return kCapacities[0];
}

uint64_t estimatedImageBytes(const std::vector<UploadItem>& items) {
  uint64_t blocks = kFixedBlocks;
  for (const UploadItem& item : items) {
    // A folder has its records in the ISO 9660 and the Joliet tables; a
    // file its data and its share of its folder's records.
    blocks += item.kind == UploadItem::Kind::kDirectory ? 2 : blocksOf(item.size);
  }
  blocks += items.size() / 8;
  return blocks * kBlock;
}

void checkFits(const ClientOptions& options, uint64_t bytes) {
  const MediumCapacity& capacity = capacityOf(options.medium);
  if (options.overburn || bytes <= capacity.bytes) return;
  throw ClientError(kExitFailed, "the disc would be about " + sizeText(bytes) + ", too big for a " +
                                     capacity.name + " (" + sizeText(capacity.bytes) +
                                     "): nothing was sent; leave some out, choose another medium, or "
                                     "--overburn to try past its end");
}

}  // namespace vel::client
