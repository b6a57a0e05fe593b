// WaitingQueue is a first-come queue of connection numbers: the writer
// queue, the reader queue and the store's session queue. A connection joins
// before it waits for a drive or a session slot and leaves when it is done;
// its position (0 for the head) tells whether its turn has come. The queue
// owns a fixed array of `capacity` numbers; its mutex guards the array and
// the count and is held only for the few steps of one operation, never
// while waiting. No other lock is taken while it is held.
#pragma once

#include <mutex>

namespace vel {

class QueueClient;

class WaitingQueue {
 public:
  // Room for `capacity` connections (at least 1 is kept).
  explicit WaitingQueue(int capacity);
  ~WaitingQueue();
  WaitingQueue(const WaitingQueue&) = delete;
  WaitingQueue& operator=(const WaitingQueue&) = delete;

  // Appends the connection number. A full queue throws Exception* "too
  // many users at the same time" and appends nothing.
  void joinQueue(int connectionNumber);
  // Removes the connection number and moves the later entries one place
  // forward; a number that is not queued changes nothing.
  void leaveQueue(int connectionNumber);
  // The number's position, 0 for the head; count() when it is not queued.
  int position(int connectionNumber);
  int count();
  int capacity() const { return capacity_; }

  // The waiting loop of a connection (the server's waitForService): polls
  // the position once a second until it is at most `lastPosition`, telling
  // the client its rank ("rank" position - lastPosition) each time it moves
  // up. An offline client only sleeps; otherwise any input from the client
  // cancels. False when the turn has come, true when cancelled.
  bool waitForService(QueueClient* client, int lastPosition);

 private:
  int positionLocked(int connectionNumber) const;

  std::mutex lock_;
  int capacity_;
  int count_;
  int* numbers_;
};

}  // namespace vel
