/*
 * Creates the two waiting queues of a drive set, each at most once, and deletes them with the set.
 */
#include "burn/Drives.h"

#include "core/WaitingQueue.h"

namespace vel {

Drives::Drives(int queueCapacity) { openQueues(queueCapacity); }

Drives::~Drives() {
  delete writerQueue_.load();
  delete readerQueue_.load();
}

void Drives::openQueues(int capacity) {
  openQueue(readerQueue_, capacity);
  openQueue(writerQueue_, capacity);
}

void Drives::openQueue(std::atomic<WaitingQueue*>& queue, int capacity) {
  if (queue.load() != nullptr) return;
  WaitingQueue* made = new WaitingQueue(capacity);
  WaitingQueue* none = nullptr;
  // If another thread stored a queue since the test above, that one stays and this one is deleted.
  if (!queue.compare_exchange_strong(none, made)) delete made;
}

}  // namespace vel
