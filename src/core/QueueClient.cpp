/*
 * Hands the wait to the queue, passing this client as the one waiting.
 */
#include "core/QueueClient.h"

#include "core/WaitingQueue.h"

namespace vel {

bool QueueClient::waitForService(WaitingQueue* queue, int lastPosition) {
  return queue->waitForService(this, lastPosition);
}

}  // namespace vel
