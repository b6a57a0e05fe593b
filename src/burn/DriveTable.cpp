/*
 * Hands out drives and keeps track of who holds them. An entry goes from reserveFreeDrive through
 * setOwner to release, each under the table's mutex, so two threads cannot be given the same
 * drive. someWriterBelowFull reads the atomic fields without that lock.
 */
#include "burn/DriveTable.h"

namespace vel {

DriveTable writerTable;
DriveTable readerTable;

int boundedPercent(double percent) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0. Fractions are
  // cut off: 99.9 gives 99.
  if (!(percent > 0)) return 0;
  if (percent >= 100) return 100;
  return static_cast<int>(percent);
}

const char* runningTool(const DriveStatus& entry, int state) {
  // Relies on the numeric order of DriveState: blanking (2) to fixating (5) are the steps with a
  // tool.
  if (state < kDriveBlanking || state > kDriveFixating) return nullptr;
  if (const char* tool = entry.tool.load()) return tool;
  return state == kDriveMakingImage ? "mkisofs" : "cdrecord";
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

void DriveTable::setOwner(int index, BurnConnection* owner, const char* user, const char* peer) {
  if (!valid(index)) return;
  std::lock_guard<std::mutex> guard(lock_);
  ownerUsers_[index] = user != nullptr ? user : "";
  ownerPeers_[index] = peer != nullptr ? peer : "";
  entries_[index].owner = owner;
}

bool DriveTable::ownerNames(int index, std::string& user, std::string& peer) const {
  if (!valid(index)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_[index].owner.load() == nullptr) return false;
  user = ownerUsers_[index];
  peer = ownerPeers_[index];
  return true;
}

void DriveTable::release(int index) {
  if (!valid(index)) return;
  std::lock_guard<std::mutex> guard(lock_);
  entries_[index].owner = nullptr;
  ownerUsers_[index].clear();
  ownerPeers_[index].clear();
  entries_[index].fill = 100;
  entries_[index].medium = nullptr;
  entries_[index].tool = nullptr;
  // The percent and deadline are not reset and keep their last values in a free entry.
  entries_[index].state = kDriveFree;
}

bool DriveTable::someWriterBelowFull() const {
  for (const DriveStatus& entry : entries_) {
    if (entry.state == kDriveWriting && entry.fill <= 99) return true;
  }
  return false;
}

}  // namespace vel
