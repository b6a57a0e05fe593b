// StoreLimits is what the spool store takes from the configuration: where
// the spool lies, how many sessions and waiting connections it admits, the
// sizes it keeps within, whether closed sessions are deleted, and where the
// writers' image files go. A plain value: the daemon makes one from the
// configuration (StoreLimits::of) and hands it to the Store it builds, and
// again to Store::applyLimits after a reload.
#pragma once

#include <string>
#include <vector>

namespace vel {

class Config;

struct StoreLimits {
  std::string spoolDir;
  // 0 or less is taken as 1.
  int maxOpenSessions = 1;
  int maxOpenConnections = 1;
  int maxMBytesInSpoolDir = 0;
  int maxMBytesPerSession = 0;
  int reservedMBytes = 0;
  bool imageOnTheFly = true;
  bool removeSessions = false;
  // One per configured writer (at most kMaxDrives); "" where the writer
  // has none. Used only while imageOnTheFly is off.
  std::vector<std::string> imageFiles;

  // The limits `settings` holds now.
  static StoreLimits of(const Config& settings);
};

}  // namespace vel
