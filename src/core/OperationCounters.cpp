/*
 * Maps burn codes, program paths and durations to slots of the shared atomic totals and adds to
 * them. Text that is not recognised lands in a fallback slot, so every event is counted somewhere,
 * and no lock is taken. Durations are stored per bucket and added up only when read.
 */
#include "core/OperationCounters.h"

#include <cstring>
#include <string>

namespace vel {

OperationCounters operationCounters;

namespace {

struct ToolAlias {
  const char* name;
  const char* tool;
};

// Debian's names of the tools the server runs.
const ToolAlias kAliases[] = {{"genisoimage", "mkisofs"}, {"wodim", "cdrecord"}};

int indexOfName(const std::string& name) {
  std::string tool = name;
  for (const ToolAlias& alias : kAliases) {
    if (name == alias.name) tool = alias.tool;
  }
  // The last entry, "other", is left out, so an unknown name gives -1 and the caller can try a
  // shorter one.
  for (int i = 0; i < OperationCounters::kToolCount - 1; i++) {
    if (tool == OperationCounters::kTools[i]) return i;
  }
  return -1;
}

}  // namespace

OperationCounters::Kind OperationCounters::kindOf(const char* code) {
  if (code != nullptr && strcmp(code, "I") == 0) return kAudioOrImage;
  if (code != nullptr && strcmp(code, "C") == 0) return kCopy;
  return kData;
}

int OperationCounters::toolIndexOf(const char* path) {
  const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
  std::string name = slash != nullptr ? slash + 1 : (path != nullptr ? path : "");
  int index = indexOfName(name);
  size_t dash = name.rfind('-');
  // The full name is tried first, or "dvd+rw-format" would lose its suffix and miss its entry.
  if (index < 0 && dash != std::string::npos) index = indexOfName(name.substr(0, dash));
  return index >= 0 ? index : kToolCount - 1;
}

void OperationCounters::countBurn(const char* kindCode, bool ok, long long bytesWritten, long long seconds) {
  burns_[kindOf(kindCode)][ok ? 1 : 0]++;
  if (bytesWritten > 0) bytesWritten_ += bytesWritten;
  if (seconds < 0) seconds = 0;
  // A bound belongs to its own bucket: 30 seconds gives index 1, 31 gives 2, and 7201 passes every
  // bound to index 10.
  int bucket = 0;
  while (bucket < kBucketCount && seconds > kDurationBounds[bucket]) bucket++;
  durationBuckets_[bucket]++;
  durationSum_ += seconds;
  durationCount_++;
}

void OperationCounters::countUpload(long long bytes) {
  if (bytes > 0) uploadBytes_ += bytes;
}

void OperationCounters::countToolFailure(const char* path) { toolFailures_[toolIndexOf(path)]++; }

long long OperationCounters::durationsUpTo(int bucket) const {
  long long total = 0;
  for (int i = 0; i <= bucket && i <= kBucketCount; i++) total += durationBuckets_[i].load();
  return total;
}

}  // namespace vel
