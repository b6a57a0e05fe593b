/*
 * Takes the store's limits out of the configuration into a value that owns its strings and does
 * not change with the configuration afterwards.
 */
#include "store/StoreLimits.h"

#include <algorithm>

#include "config/Config.h"

namespace vel {

StoreLimits StoreLimits::of(const Config& settings) {
  StoreLimits limits;
  limits.spoolDir = settings.spoolDir != nullptr ? settings.spoolDir : "";
  limits.maxOpenSessions = settings.maxOpenSessions;
  limits.maxOpenConnections = settings.maxOpenConnections;
  limits.maxMBytesInSpoolDir = settings.maxMBytesInSpoolDir;
  limits.maxMBytesPerSession = settings.maxMBytesPerSession;
  limits.reservedMBytes = settings.reservedMBytes;
  limits.imageOnTheFly = settings.imageOnTheFly;
  limits.removeSessions = settings.removeSessions;
  // A count of -1 gives no image files, and the index never reaches kMaxDrives.
  int writers = std::clamp(settings.numberOfWriters, 0, Config::kMaxDrives);
  for (int i = 0; i < writers; i++) {
    const char* file = settings.imageFile[i];
    // A writer without a file still gets an entry, so index i stays writer i.
    limits.imageFiles.emplace_back(file != nullptr ? file : "");
  }
  return limits;
}

}  // namespace vel
