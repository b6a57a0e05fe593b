// Started objects run at the same time, each on a thread of its own, also
// when they run on threads that finished an earlier object.
#include <gtest/gtest.h>

#include <atomic>

#include "core/Thread.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

// Waits until `count` objects are running at once (or a minute passed:
// thirty thread starts can take long on a loaded machine).
struct MeetingThread : Thread {
  std::atomic<int>* running;
  std::atomic<int>* met;
  int count;
  MeetingThread(std::atomic<int>* r, std::atomic<int>* m, int c) : running(r), met(m), count(c) {}
  void run() override {
    (*running)++;
    if (test::waitUntil([&] { return running->load() >= count; }, test::kServerWaitMs)) (*met)++;
  }
};

TEST(ThreadReuseTest, ObjectsRunAtTheSameTimeAndThreadsAreReused) {
  for (int round = 0; round < 2; round++) {
    // The second round runs on the threads the first left waiting.
    std::atomic<int> running{0}, met{0};
    for (int i = 0; i < 30; i++) ASSERT_EQ(0, Thread::start(new MeetingThread(&running, &met, 30)));
    EXPECT_TRUE(test::waitUntil([&] { return met.load() == 30; }, 2 * test::kServerWaitMs))
        << "round " << round << ": " << met.load();
  }
}

}  // namespace
}  // namespace vel
