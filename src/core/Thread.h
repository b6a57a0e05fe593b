// Thread is the base of the server's long-lived and per-connection threads
// (the connection thread Velserver, the status server). start() runs the
// object's run() on a new detached thread and deletes the object when run()
// returns, so a started Thread must live on the heap and its starter must
// not touch it afterwards. An operating-system thread whose object has
// finished waits a while for the next started object before it ends, so a
// busy server does not create a thread for every connection; every object
// still runs on a thread of its own, at the same time as all others. The
// object is handed to the thread that waited last, which alone is woken.
#pragma once

namespace vel {

class Thread {
 public:
  virtual ~Thread() = default;
  virtual void run() {}

  // Starts `thread` on a new detached operating-system thread. Returns 0 on
  // success, otherwise the threads library's error code (the object is then
  // deleted here, since nothing else will run it).
  static int start(Thread* thread);
};

}  // namespace vel
