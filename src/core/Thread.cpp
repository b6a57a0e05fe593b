#include "core/Thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vel {

namespace {

// Threads whose object has finished wait a while for the next object
// instead of ending: creating and ending an operating-system thread for
// every connection (its stack mapped and unmapped, the other processors
// told to forget the mapping) cost more than serving a small request.
// At most kMaxIdle wait, each for at most kIdleSeconds.
constexpr int kMaxIdle = 64;
constexpr auto kIdleTime = std::chrono::seconds(60);

struct Pool {
  std::mutex lock;
  std::condition_variable work;
  std::deque<Thread*> pending;
  int idle = 0;
};

// Never destroyed: waiting threads may still use it while the process
// exits.
Pool& pool() {
  static Pool* shared = new Pool();
  return *shared;
}

// The next object for a thread that has finished one, or null when the
// thread should end.
Thread* nextObject() {
  Pool& p = pool();
  std::unique_lock<std::mutex> hold(p.lock);
  if (p.idle >= kMaxIdle) return nullptr;
  p.idle++;
  // start() counts the waiting thread as taken when it queues an object,
  // so a thread that finds one queued takes it even after its time ran
  // out.
  if (!p.work.wait_for(hold, kIdleTime, [&] { return !p.pending.empty(); })) {
    p.idle--;
    return nullptr;
  }
  Thread* next = p.pending.front();
  p.pending.pop_front();
  return next;
}

void* threadEntry(void* argument) {
  for (Thread* thread = static_cast<Thread*>(argument); thread != nullptr; thread = nextObject()) {
    thread->run();
    delete thread;
  }
  return nullptr;
}

}  // namespace

int Thread::start(Thread* thread) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.idle > 0) {
      p.idle--;
      p.pending.push_back(thread);
      p.work.notify_one();
      return 0;
    }
  }
  pthread_t id;
  int result = pthread_create(&id, nullptr, threadEntry, thread);
  if (result != 0) {
    delete thread;
    return result;
  }
  pthread_detach(id);
  return 0;
}

}  // namespace vel
