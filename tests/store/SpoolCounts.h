// What the spool fault tests compare: a session directory's counts as the
// store charges them, the counts an info file holds, and the size the
// store counted at its start, as the server logs it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>

namespace vel::test {

struct OnDisk {
  int kiloBytes = 0;
  int files = 0;
  int tracks = 0;
};

inline bool operator==(const OnDisk& a, const OnDisk& b) {
  return a.kiloBytes == b.kiloBytes && a.files == b.files && a.tracks == b.tracks;
}

inline std::ostream& operator<<(std::ostream& out, const OnDisk& d) {
  return out << d.kiloBytes << " KB, " << d.files << " files, " << d.tracks << " tracks";
}

// The session directory as the store charges it: every file's kilobytes
// rounded up (linked tracks and files are not charged), the files of the
// data tracks, and the highest track number.
inline OnDisk countOnDisk(const std::string& directory) {
  namespace fs = std::filesystem;
  OnDisk disk;
  for (const fs::directory_entry& track : fs::directory_iterator(directory)) {
    int number = 0;
    if (sscanf(track.path().filename().c_str(), "track%d", &number) != 1) continue;
    disk.tracks = std::max(disk.tracks, number);
    if (track.is_symlink()) continue;
    if (!track.is_directory()) {
      disk.kiloBytes += static_cast<int>((fs::file_size(track.path()) + 1023) / 1024);
      continue;
    }
    for (const fs::directory_entry& file : fs::recursive_directory_iterator(track.path())) {
      if (file.is_symlink() || !file.is_regular_file()) continue;
      disk.files++;
      disk.kiloBytes += static_cast<int>((file.file_size() + 1023) / 1024);
    }
  }
  return disk;
}

// The counters an info file holds; all -1 when it does not hold three.
inline OnDisk infoCounters(const std::string& info) {
  OnDisk read;
  if (sscanf(info.c_str(), "sizeInKBytes=%d\nfiles=%d\ntracks=%d", &read.kiloBytes, &read.files,
             &read.tracks) != 3) {
    return OnDisk{-1, -1, -1};
  }
  return read;
}

// The size the store counted at its last start ("sizeInKBytes = N" in the
// log), -1 when none is logged.
inline int countedKiloBytes(const std::string& log) {
  std::regex figure("sessionsTotal=(\\d+), sizeInKBytes = (\\d+)");
  int last = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), figure); it != std::sregex_iterator(); ++it) {
    last = std::stoi((*it)[2]);
  }
  return last;
}

}  // namespace vel::test
