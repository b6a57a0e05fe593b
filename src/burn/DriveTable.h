// DriveTable is one of the two process-wide drive status tables,
// `writerTable` and `readerTable`: ten entries, one per configured drive, that record which
// connection reserved a drive and what the drive is doing (state, buffer
// fill, progress, end of reservation). The table's mutex guards the choice
// of a free entry and its marking as reserved (reserveFreeDrive), the
// owner's user and peer names kept for the status page, and the release.
// The names are copies: another thread never touches the connection
// itself, which may end and be freed at any moment once it has released
// its drive. The other fields are single words written by the connection
// that owns the entry and read by others (the status page, the store's
// wait while writing) without the lock; they are atomics so such reads are
// defined, and a reader may see the value from just before an update.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "config/DriveLimit.h"

namespace vel {

class BurnConnection;

// Drive states in DriveStatus::state.
enum DriveState : int {
  kDriveFree = 0,
  kDriveReserved = 1,  // waiting for a medium
  kDriveBlanking = 2,
  kDriveMakingImage = 3,
  kDriveWriting = 4,
  kDriveFixating = 5,
  kDriveVerifying = 6,
  kDriveCopying = 7,  // reader in use for a copy
};

struct DriveStatus {
  // Buffer or fifo fill in percent during a write; 100 otherwise.
  std::atomic<int> fill{100};
  // The connection that reserved the drive (not owned; only its own thread
  // may use it, others read the names through DriveTable::ownerNames).
  std::atomic<BurnConnection*> owner{nullptr};
  std::atomic<int> state{kDriveFree};
  // Progress of the current step, 0 to 100.
  std::atomic<int> percent{0};
  // End of the reservation, seconds since the epoch.
  std::atomic<int> deadline{0};
  // The medium a burn or blanking on the drive asked for ("CD-R",
  // "DVD-R", "BD-RE", ... constant texts of the media table); null when
  // the drive is free or only reserved.
  std::atomic<const char*> medium{nullptr};
  // The tool of the current step when it is not the one the state names
  // by default ("growisofs", "dvd+rw-format": DVD and BD); null for the
  // CD tools and when the drive is free.
  std::atomic<const char*> tool{nullptr};
};

class DriveTable {
 public:
  static constexpr int kEntries = kMaxDrives;

  DriveTable() = default;
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  DriveStatus& operator[](int index) { return entries_[index]; }
  const DriveStatus& operator[](int index) const { return entries_[index]; }

  // Under the table lock: the first of the first `drives` entries whose
  // state is free is marked reserved and its index returned; -1 when none
  // is free. `drives` is bounded to the table size.
  int reserveFreeDrive(int drives);
  // Under the table lock: records `owner` as the entry's holder with
  // copies of its user and peer names.
  void setOwner(int index, BurnConnection* owner, const char* user, const char* peer);
  // Under the table lock: copies the names recorded by setOwner into
  // `user` and `peer`; false (and nothing copied) when the entry has no
  // owner.
  bool ownerNames(int index, std::string& user, std::string& peer) const;
  // Under the table lock: forgets the owner and its names, sets the fill
  // back to 100 and marks the entry free again.
  void release(int index);
  // True while some entry is writing with its buffer below 100 %.
  bool someWriterBelowFull() const;

 private:
  static bool valid(int index) { return index >= 0 && index < kEntries; }

  mutable std::mutex lock_;
  DriveStatus entries_[kEntries];
  std::string ownerUsers_[kEntries];
  std::string ownerPeers_[kEntries];
};

// A tool's progress figure as a value for DriveStatus::percent: bounded
// to 0..100 (0 for NaN). Tools print what they like, and a double beyond
// the range of int has no int value to convert to.
int boundedPercent(double percent);

// The tool that does the entry's step in `state` (its state as the caller
// read it): its `tool` when set, else cdrecord for blanking, writing and
// fixating and mkisofs for the image; null in the other states.
const char* runningTool(const DriveStatus& entry, int state);

// The writer table and the reader table, zero-filled at program start
// with the fill at 100.
extern DriveTable writerTable;
extern DriveTable readerTable;

}  // namespace vel
