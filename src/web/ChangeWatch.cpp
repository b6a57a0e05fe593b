#include "web/ChangeWatch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vel {

namespace {

// What changes a kept file, or the folder entry that names it.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderEvents = kFileEvents | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

struct Watcher {
  int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Even while no thread reads the queue; starts above 0, which means
  // "not watched".
  std::atomic<unsigned long> generation{2};
  std::mutex reading;
};

// Never destroyed: connection threads may still ask while the process
// exits.
Watcher& watcher() {
  static Watcher* shared = new Watcher();
  return *shared;
}

void takeEvents(Watcher& w) {
  std::lock_guard<std::mutex> hold(w.reading);
  w.generation.fetch_add(1);
  alignas(struct inotify_event) char events[4096];
  ssize_t n;
  do {
    n = read(w.descriptor, events, sizeof events);
  } while (n > 0 || (n < 0 && errno == EINTR));
  w.generation.fetch_add(1);
}

// `path` with runs of "/" made one and none at the end.
std::string tidied(const std::string& path) {
  std::string result;
  for (char c : path) {
    if (c != '/' || result.empty() || result.back() != '/') result += c;
  }
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// File systems whose files other machines may change: no event comes for
// such a change.
constexpr long kSharedFileSystems[] = {
    0x6969,  // NFS
    0x517B,  // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x5346414F,  // AFS
    0x73757245,  // Coda
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
    0x013111A8,  // IBRIX
    0x7461636F,  // OCFS2
    0x01161970,  // GFS2
};

bool local(const std::string& folder) {
  struct statfs info;
  if (statfs(folder.c_str(), &info) != 0) return false;
  for (long type : kSharedFileSystems) {
    if (static_cast<long>(info.f_type) == type) return false;
  }
  return true;
}

// The folder of `path` when no folder on the way is a symbolic link; ""
// otherwise.
std::string realFolderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return "";
  std::string folder = tidied(std::string(path, static_cast<size_t>(slash - path)));
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == nullptr || folder != real) return "";
  return folder;
}

}  // namespace

void ChangeWatch::start() { watcher(); }

unsigned long ChangeWatch::current() {
  Watcher& w = watcher();
  if (w.descriptor < 0) return 0;
  int queued = 0;
  if (ioctl(w.descriptor, FIONREAD, &queued) != 0) return 0;
  if (queued > 0) takeEvents(w);
  unsigned long generation = w.generation.load();
  if ((generation & 1) != 0) {
    // Another thread is taking events that may be about this thread's
    // files: wait until it has moved the generation on.
    std::lock_guard<std::mutex> hold(w.reading);
    generation = w.generation.load();
  }
  return generation;
}

bool ChangeWatch::watch(const char* path) {
  Watcher& w = watcher();
  if (w.descriptor < 0) return false;
  // The folder first: once it is watched, a link put in the file's place
  // is an event.
  std::string folder = realFolderOf(path);
  if (folder.empty() || !local(folder) ||
      inotify_add_watch(w.descriptor, folder.c_str(), kFolderEvents | IN_ONLYDIR) < 0) {
    return false;
  }
  struct stat link;
  if (lstat(path, &link) != 0 || !S_ISREG(link.st_mode)) return false;
  return inotify_add_watch(w.descriptor, path, kFileEvents | IN_DONT_FOLLOW) >= 0;
}

}  // namespace vel
