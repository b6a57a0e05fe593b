// ChangeWatch tells the content cache's threads, at the start of a
// request, whether any file they keep may have changed since they last
// looked, so that a file known unchanged needs no stat of its own.
//
// One inotify instance serves the process. The files kept, and their
// folders, are watched on it; the kernel queues an event before the call
// that changed a file returns. Each request asks (one ioctl) whether
// events are queued; whoever finds some reads them all and moves the
// generation on. A thread trusts what it checked by stat in the current
// generation and checks everything again once the generation moved.
//
// The generation is odd while a thread reads the queue: a thread that
// finds it odd waits for the reader before it trusts anything, so a
// change whose event was taken from the queue by another thread is never
// missed.
//
// Thread-safe; the instance lives as long as the process.
#pragma once

namespace vel {

class ChangeWatch {
 public:
  // Makes the inotify instance now (it is made at the first use
  // otherwise): the server makes it at its start, so that its one
  // descriptor is there before the first connection.
  static void start();

  // The generation now, after taking in the events queued so far; 0 when
  // changes cannot be watched (no inotify instance, or asking failed):
  // then nothing may be trusted.
  static unsigned long current();

  // Watches the file `path` and its folder before the caller takes the
  // file's status. False when the file cannot be watched as itself: it or
  // a folder on its path is a symbolic link (a change of the link's
  // target would not be seen), it lies on a file system that other
  // machines share (their changes come with no event), or the watch
  // cannot be set.
  static bool watch(const char* path);
};

}  // namespace vel
