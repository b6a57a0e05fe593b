// MediumCapacity: how much data each medium the client can ask for holds,
// one table keyed by the medium, and the check made before an upload: a
// disc that cannot fit is refused before a byte is sent (unless the user
// asks to overburn). The image's size is estimated from the files: their
// blocks of 2048 bytes, a block for each folder in each of the names
// tables, and the system area and descriptors. Plain functions; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "UploadPlan.h"

namespace vel::client {

struct MediumCapacity {
  Medium medium;
  const char* name;  // as the user reads it
  uint64_t bytes;    // data bytes of a blank
};

// The row of `medium` (every Medium has one).
const MediumCapacity& capacityOf(Medium medium);

// The bytes the data disc of `items` takes, about (an upper estimate).
uint64_t estimatedImageBytes(const std::vector<UploadItem>& items);

// Throws ClientError(kExitFailed) naming the size and the medium when
// `bytes` exceed the medium of `options` and --overburn is not given.
void checkFits(const ClientOptions& options, uint64_t bytes);

}  // namespace vel::client
