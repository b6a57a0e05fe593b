// QueueClient is what the waiting queues and the spool store see of one
// command connection: its connection number (its identity in every queue),
// whether it is offline, a timed look at its input (any input cancels a
// wait) and the rank hint. The command session (Server) implements it; the
// waiting loop itself lives in WaitingQueue, so waitForService here only
// hands the connection to the queue. A client belongs to its connection
// thread; nothing here is locked.
#pragma once

namespace vel {

class WaitingQueue;

class QueueClient {
 public:
  virtual ~QueueClient() = default;

  // The positive number that identifies the connection in the queues.
  virtual int getConnectionNumber() const = 0;
  // True once the client asked to work offline: nothing is sent to it and
  // its input no longer cancels waits.
  virtual bool isOffline() const = 0;
  // Waits up to `seconds` for input from the client (bytes already
  // buffered count). True when something can be read or the client closed
  // the connection (or the wait failed), false when the time ran out.
  virtual bool inputArrived(int seconds) = 0;
  // Tells the client its rank in a queue: the HINT line "rank %d".
  virtual void sendRank(int rank) = 0;

  // Blocks until this connection is at position `lastPosition` or before
  // in `queue` (0 is the head). False when its turn has come, true when
  // the client cancelled the wait by sending a line. See
  // WaitingQueue::waitForService.
  bool waitForService(WaitingQueue* queue, int lastPosition);
};

}  // namespace vel
