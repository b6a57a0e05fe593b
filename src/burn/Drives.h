// Drives is the drive set of one server: the writer table and the reader
// table (DriveTable.h) with the two first-come queues in front of them.
// The daemon owns the one set of the process and hands it on: to the
// command sessions through their services record (the burn code reaches
// it as BurnConnection::drives()), to the status pages, and to the store
// inside the writer check it installs. A test makes a set of its own, so
// nothing a test reserves or leaves behind is seen by the next one.
//
// Locks: each table's own mutex guards the choice and release of its
// entries and the owners' names; the entries' single-word fields are
// atomics read without a lock (DriveTable.h). Each queue has its own
// mutex (WaitingQueue.h). The queue pointers are set once, by
// openQueues(), and are atomics: the status pages may read them on their
// threads while the services are being set up. The set owns its queues
// and deletes them with itself.
#pragma once

#include <atomic>

#include "burn/DriveTable.h"

namespace vel {

class WaitingQueue;

class Drives {
 public:
  // Tables only; the queues come with openQueues().
  Drives() = default;
  // Tables and queues with room for `queueCapacity` connections each.
  explicit Drives(int queueCapacity);
  ~Drives();
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  // The first call creates both queues with room for `capacity`
  // connections each; later calls keep the queues there are. Called by
  // one thread at a time (the service set-up).
  void openQueues(int capacity);
  // The queues; null until openQueues().
  WaitingQueue* writerQueue() const { return writerQueue_.load(); }
  WaitingQueue* readerQueue() const { return readerQueue_.load(); }

  DriveTable writers;
  DriveTable readers;

 private:
  static void openQueue(std::atomic<WaitingQueue*>& queue, int capacity);

  std::atomic<WaitingQueue*> writerQueue_{nullptr};
  std::atomic<WaitingQueue*> readerQueue_{nullptr};
};

}  // namespace vel
