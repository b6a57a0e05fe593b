#include "core/Thread.h"

#include <pthread.h>

namespace vel {

namespace {

void* threadEntry(void* argument) {
  Thread* thread = static_cast<Thread*>(argument);
  thread->run();
  delete thread;
  return nullptr;
}

}  // namespace

int Thread::start(Thread* thread) {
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
