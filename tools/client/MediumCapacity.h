// MediumCapacity: the check made before an upload against the media table
// (Media.h): a disc that cannot fit is refused before a byte is sent
// (unless the user asks to overburn), and so is a file a CD cannot hold. The image's size is estimated from the files: their
// blocks of 2048 bytes, a block for each folder in each of the names
// tables, and the system area and descriptors. Plain functions; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "UploadPlan.h"

namespace vel::client {

// The bytes the data disc of `items` takes, about (an upper estimate).
uint64_t estimatedImageBytes(const std::vector<UploadItem>& items);

// Throws ClientError(kExitFailed) naming the size and the medium when
// `bytes` exceed the largest disc of the medium of `options` and
// --overburn is not given.
void checkFits(const ClientOptions& options, uint64_t bytes);

// Throws ClientError(kExitFailed) when one of `items` is a file of 4 GiB
// or more and the medium is a CD.
void checkFileSizes(const ClientOptions& options, const std::vector<UploadItem>& items);

}  // namespace vel::client
