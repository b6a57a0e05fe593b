#include "burn/DriveTable.h"

namespace vel {

DriveTable writerTable;
DriveTable readerTable;

int boundedPercent(double percent) {
  if (!(percent > 0)) return 0;
  if (percent >= 100) return 100;
  return static_cast<int>(percent);
}

int DriveTable::reserveFreeDrive(int drives) {
  if (drives > kEntries) drives = kEntries;
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < drives; i++) {
    if (entries_[i].state == kDriveFree) {
      entries_[i].state = kDriveReserved;
      return i;
    }
  }
  return -1;
}

void DriveTable::release(int index) {
  if (index >= 0 && index < kEntries) entries_[index].state = kDriveFree;
}

bool DriveTable::someWriterBelowFull() const {
  for (const DriveStatus& entry : entries_) {
    if (entry.state == kDriveWriting && entry.fill <= 99) return true;
  }
  return false;
}

}  // namespace vel
