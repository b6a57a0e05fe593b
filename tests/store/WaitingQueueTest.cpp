#include <thread>

#include "core/WaitingQueue.h"
#include "store/SpoolFixture.h"

namespace vel::test {
namespace {

TEST(WaitingQueueTest, KeepsArrivalOrderAndRefusesWhenFull) {
  WaitingQueue queue(3);
  queue.joinQueue(7);
  queue.joinQueue(8);
  queue.joinQueue(9);
  EXPECT_EQ("too many users at the same time", errorOf([&] { queue.joinQueue(10); }));
  EXPECT_EQ(3, queue.count());
  // 10 was refused, so its position is the count, one past the last place.
  EXPECT_EQ(3, queue.position(10));
  queue.leaveQueue(42);  // not queued: nothing changes
  queue.leaveQueue(7);
  EXPECT_EQ(0, queue.position(8));
  EXPECT_EQ(1, queue.position(9));
  EXPECT_EQ(2, queue.count());
}

TEST(WaitingQueueTest, WaiterIsToldEachRankAndGoesOnAtItsTurn) {
  WaitingQueue queue(5);
  TestClient third(3);
  for (int number : {1, 2, 3}) queue.joinQueue(number);
  bool cancelled = true;
  std::thread waiter([&] { cancelled = third.waitForService(&queue, 0); });
  EXPECT_TRUE(waitUntil([&] { return third.ranks().size() >= 1; }, kServerWaitMs));
  queue.leaveQueue(1);
  EXPECT_TRUE(waitUntil([&] { return third.ranks().size() >= 2; }, kServerWaitMs));
  queue.leaveQueue(2);
  waiter.join();
  EXPECT_FALSE(cancelled);
  EXPECT_EQ((std::vector<int>{2, 1}), third.ranks());
}

TEST(WaitingQueueTest, InputCancelsUnlessOffline) {
  WaitingQueue queue(5);
  TestClient online(2), offline(3);
  offline.offline = true;
  for (int number : {1, 2, 3}) queue.joinQueue(number);
  online.sendLine();
  EXPECT_TRUE(online.waitForService(&queue, 0));
  EXPECT_EQ(1, queue.position(2));  // cancelling does not leave the queue

  offline.sendLine();
  bool cancelled = true;
  std::thread waiter([&] { cancelled = offline.waitForService(&queue, 0); });
  // Once told its rank the waiter is in its loop with the line unread: an
  // online client would be cancelled at once; the offline one waits on.
  EXPECT_TRUE(waitUntil([&] { return !offline.ranks().empty(); }, kServerWaitMs));
  queue.leaveQueue(1);
  queue.leaveQueue(2);
  waiter.join();
  EXPECT_FALSE(cancelled);
  // A connection already in place does not wait at all.
  EXPECT_FALSE(offline.waitForService(&queue, 0));
}

// A client whose line arrives in the same second as its turn: the head
// leaves while it is watching its input.
class TurnWithLine : public TestClient {
 public:
  TurnWithLine(int number, WaitingQueue& queue) : TestClient(number), queue_(queue) {}
  // Replaces the socket wait: connection 1 leaves, then input is reported.
  bool inputArrived(int) override {
    queue_.leaveQueue(1);
    return true;
  }

 private:
  WaitingQueue& queue_;
};

TEST(WaitingQueueTest, InputWinsOverATurnComingInTheSameSecond) {
  WaitingQueue queue(5);
  TurnWithLine client(2, queue);
  for (int number : {1, 2}) queue.joinQueue(number);
  // The client is already at the head, yet the wait reports a cancel.
  EXPECT_TRUE(client.waitForService(&queue, 0));
  EXPECT_EQ(0, queue.position(2));
}

}  // namespace
}  // namespace vel::test
