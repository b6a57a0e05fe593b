/*
 * Waiting is left to the queue, whose answer comes back unchanged.
 */
#include "burn/QueueClient.h"

#include "burn/WaitingQueue.h"

namespace vel {

bool QueueClient::waitForService(WaitingQueue* queue, int lastPosition) {
  return queue->waitForService(this, lastPosition);
}

}  // namespace vel
