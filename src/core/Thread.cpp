#include "core/Thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

namespace vel {

namespace {

// Threads whose object has finished wait a while for the next object
// instead of ending: creating and ending an operating-system thread for
// every connection (its stack mapped and unmapped, the other processors
// told to forget the mapping) cost more than serving a small request.
// At most kMaxIdle wait, each for at most idleSeconds() (a minute, or the
// seconds in VEL_THREAD_IDLE_SECONDS when it is set to fewer: the
// benchmarks' smoke runs wait for the idle threads to end).
//
// Each waiting thread has a slot of its own: start() takes the thread
// that waited last (its stack is still warm) off the list under the
// pool's lock, puts the object into its slot and wakes that thread alone,
// so a finished thread and the accept loop meet on one short lock and
// never on a shared condition.
constexpr size_t kMaxIdle = 64;
constexpr int kMaxIdleSeconds = 60;

// Read once, by the first thread that finishes an object.
int idleSeconds() {
  static const int seconds = [] {
    const char* text = getenv("VEL_THREAD_IDLE_SECONDS");
    int set = text != nullptr ? atoi(text) : 0;
    return set > 0 && set < kMaxIdleSeconds ? set : kMaxIdleSeconds;
  }();
  return seconds;
}

// A waiting thread's slot: the object handed to it and a semaphore it
// waits on. Handing over is one post (a system call only when the thread
// already sleeps) and taking it one wait: no lock for the two to meet on.
struct Worker {
  sem_t handed;
  std::atomic<Thread*> next{nullptr};

  Worker() { sem_init(&handed, 0, 0); }
  ~Worker() { sem_destroy(&handed); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void hand(Thread* thread) {
    next.store(thread, std::memory_order_release);
    sem_post(&handed);
  }
  // The object handed, or null when none came within `seconds`.
  Thread* take(int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
      // The object is taken only with its post, so no post is left for a
      // later wait, and hand() has posted before the object runs.
      if (sem_clockwait(&handed, CLOCK_MONOTONIC, &deadline) == 0) {
        Thread* thread = next.exchange(nullptr, std::memory_order_acq_rel);
        if (thread != nullptr) return thread;
      } else if (errno == ETIMEDOUT) {
        return nullptr;
      }
    }
  }
};

struct Pool {
  std::mutex lock;
  std::vector<Worker*> idle;
};

// Never destroyed: waiting threads may still use it while the process
// exits.
Pool& pool() {
  static Pool* shared = new Pool();
  return *shared;
}

// The next object for a thread that has finished one, or null when the
// thread should end.
Thread* nextObject(Worker& self) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.idle.size() >= kMaxIdle) return nullptr;
    p.idle.push_back(&self);
  }
  Thread* next = self.take(idleSeconds());
  if (next != nullptr) return next;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    auto at = std::find(p.idle.begin(), p.idle.end(), &self);
    if (at != p.idle.end()) {
      p.idle.erase(at);
      return nullptr;
    }
  }
  // start() took this thread off the list just now: its object is on the
  // way.
  while (next == nullptr) next = self.take(idleSeconds());
  return next;
}

void* threadEntry(void* argument) {
  Worker self;
  for (Thread* thread = static_cast<Thread*>(argument); thread != nullptr; thread = nextObject(self)) {
    thread->run();
    delete thread;
  }
  return nullptr;
}

}  // namespace

int Thread::start(Thread* thread) {
  Pool& p = pool();
  Worker* worker = nullptr;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.idle.empty()) {
      worker = p.idle.back();
      p.idle.pop_back();
    }
  }
  if (worker != nullptr) {
    worker->hand(thread);
    return 0;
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
