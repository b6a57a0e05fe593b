#include "web/WebContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/StreamUtil.h"

namespace vel {

namespace {

bool writeAll(int descriptor, const char* data, int size) {
  int written = 0;
  while (written < size) {
    ssize_t n = write(descriptor, data + written, static_cast<size_t>(size - written));
    if (n <= 0) return false;
    written += static_cast<int>(n);
  }
  return true;
}

// The file is created, or written when it exists empty; a partial write is
// emptied again so that the next start writes it afresh.
bool writeIfMissing(const char* path, const WebFile& file) {
  int descriptor = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (descriptor < 0) return false;
  struct stat info;
  bool ok = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
  if (ok && info.st_size == 0) {
    ok = fchmod(descriptor, 0644) == 0 && writeAll(descriptor, file.data, file.size);
    if (!ok && ftruncate(descriptor, 0) != 0) {
    }
  }
  close(descriptor);
  return ok;
}

}  // namespace

String* writeDefaultWebContent(const char* directory) {
  String* failure = nullptr;
  for (int i = 0; i < kDefaultWebFileCount; i++) {
    String& path = String::empty + directory + "/" + kDefaultWebFiles[i].name;
    // Files in folders (the browser client's) get their folders first.
    if (strchr(kDefaultWebFiles[i].name, '/') != nullptr) makeParentDirs(path.c_str());
    if (!writeIfMissing(path.c_str(), kDefaultWebFiles[i]) && failure == nullptr) {
      failure = new String();
      *failure + "can't create " + path;
    }
    String::free(path);
  }
  return failure;
}

}  // namespace vel
