/*
 * Keeps connection numbers in arrival order in a plain array and lets a connection poll until it
 * is near enough to the head. Public operations take the mutex and share positionLocked for the
 * search. waitForService neither joins nor leaves: its caller does both, also after a cancel.
 */
#include "core/WaitingQueue.h"

#include <unistd.h>

#include "core/QueueClient.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace vel {

// numbers_ is sized from capacity_, so capacity_ must stay declared before it.
WaitingQueue::WaitingQueue(int capacity)
    : capacity_(capacity > 0 ? capacity : 1), count_(0), numbers_(new int[capacity_]) {}

WaitingQueue::~WaitingQueue() { delete[] numbers_; }

// The caller must hold lock_. Returning count_ for an absent number lets leaveQueue recognise it.
int WaitingQueue::positionLocked(int connectionNumber) const {
  for (int i = 0; i < count_; i++) {
    if (numbers_[i] == connectionNumber) return i;
  }
  return count_;
}

void WaitingQueue::joinQueue(int connectionNumber) {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ >= capacity_) throw new Exception("too many users at the same time");
  numbers_[count_++] = connectionNumber;
}

void WaitingQueue::leaveQueue(int connectionNumber) {
  std::lock_guard<std::mutex> guard(lock_);
  int p = positionLocked(connectionNumber);
  if (p == count_) return;
  for (int i = p + 1; i < count_; i++) numbers_[i - 1] = numbers_[i];
  count_--;
}

int WaitingQueue::position(int connectionNumber) {
  std::lock_guard<std::mutex> guard(lock_);
  return positionLocked(connectionNumber);
}

int WaitingQueue::count() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

bool WaitingQueue::waitForService(QueueClient* client, int lastPosition) {
  logger.log(2, String::empty + "Server::waitForService " + lastPosition);
  int number = client->getConnectionNumber();
  int p = position(number);
  if (p > lastPosition) {
    // One more than p, so the first pass already reports a rank.
    int previous = p + 1;
    bool cancelled = false;
    for (;;) {
      if (p < previous) {
        logger.log(3, String::empty + "Server::waitForService" + " until " + (lastPosition + 1) +
                          " now " + (p + 1));
        // With lastPosition 0 and p 2 the client gets rank 2, then 1; reaching 0 ends the loop
        // without a message.
        client->sendRank(p - lastPosition);
        previous = p;
      }
      if (client->isOffline()) {
        sleep(1);
      } else if (client->inputArrived(1)) {
        cancelled = true;
      }
      // The mutex is free during the pause, so others can leave meanwhile.
      p = position(number);
      if (p <= lastPosition || cancelled) break;
    }
    // A client that asked to stop is not served, even when its turn came
    // in the same second.
    if (cancelled) {
      logger.log(2, "Server::waitForService cancelled");
      return true;
    }
  }
  logger.log(2, String::empty + "Server::waitForService " + p + " <= " + lastPosition);
  return false;
}

}  // namespace vel
