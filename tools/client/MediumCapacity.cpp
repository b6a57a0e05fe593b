#include "MediumCapacity.h"

#include "ClientError.h"
#include "ProgressDisplay.h"

namespace vel::client {

namespace {

constexpr uint64_t kBlock = 2048;
// The system area, the volume descriptors, path tables and the root
// folders of the names tables, with room to spare.
constexpr uint64_t kFixedBlocks = 300;

uint64_t blocksOf(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

}  // namespace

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
  const MediumRow& capacity = mediumRow(options.medium);
  if (options.overburn || bytes <= capacity.largest) return;
  throw ClientError(kExitFailed, "the disc would be about " + sizeText(bytes) + ", too big for a " +
                                     capacity.label + " (" + sizeText(capacity.largest) +
                                     "): nothing was sent; leave some out, choose another medium, or "
                                     "--overburn to try past its end");
}

void checkFileSizes(const ClientOptions& options, const std::vector<UploadItem>& items) {
  std::vector<uint64_t> sizes;
  for (const UploadItem& item : items) {
    if (item.kind != UploadItem::Kind::kDirectory) sizes.push_back(item.size);
  }
  std::string problem = largeFileProblem(options.medium, sizes);
  if (!problem.empty()) throw ClientError(kExitFailed, problem + ": nothing was sent");
}

}  // namespace vel::client
