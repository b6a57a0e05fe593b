#include "core/PathOps.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Handles.h"

namespace vel {

namespace {

size_t pathLength(const char* text) {
  size_t n = strlen(text);
  while (n > 1 && text[n - 1] == '/') n--;
  return n;
}

bool isDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one directory of the chain; an existing directory is fine.
bool makeOneDirectory(const char* path) {
  if (mkdir(path, 0700) == 0) return true;
  return errno == EEXIST && isDirectory(path);
}

// Removes the entry `name` of the directory open as `parent`. Works on
// descriptors so that no symbolic link met on the way is ever followed.
void removeEntry(int parent, const char* name) {
  struct stat info;
  if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  DescriptorHandle descriptor(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DirHandle directory(descriptor.isOpen() ? fdopendir(descriptor.get()) : nullptr);
  if (directory) {
    // The directory stream owns the descriptor now.
    descriptor.release();
    while (struct dirent* entry = readdir(directory.get())) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      removeEntry(dirfd(directory.get()), entry->d_name);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// True for a path that must never be emptied: the root directory under
// any name ("/", "/.", "/tmp/.."), and a path ending in "." or "..", which
// names a directory that cannot be removed itself, so only its contents
// (or its parent's) would go.
bool isProtected(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return true;
  struct stat target, root;
  return lstat(path.c_str(), &target) == 0 && stat("/", &root) == 0 &&
         target.st_dev == root.st_dev && target.st_ino == root.st_ino;
}

}  // namespace

std::string absoluteDirectory(const std::string& entry) {
  if (!entry.empty() && entry[0] == '/') return entry;
  char current[4096];
  if (getcwd(current, sizeof current) == nullptr) return std::string();
  std::string path(current);
  if (!entry.empty() && entry != ".") path += "/" + entry;
  return path;
}

String* toPath(const char* text) {
  if (text == nullptr) return new String("");
  std::string path(text, pathLength(text));
  return new String(path.c_str());
}

String* findInPath(const char* name) {
  const char* searchPath = getenv("PATH");
  if (name == nullptr || strchr(name, '/') != nullptr || searchPath == nullptr) {
    return new String(name != nullptr ? name : "");
  }
  const char* entry = searchPath;
  for (;;) {
    const char* end = strchr(entry, ':');
    size_t length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
    std::string directory = absoluteDirectory(std::string(entry, length));
    std::string candidate = directory + "/" + name;
    struct stat info;
    if (!directory.empty() && stat(candidate.c_str(), &info) == 0) return new String(candidate.c_str());
    if (end == nullptr) break;
    entry = end + 1;
  }
  return new String(name);
}

bool makeDirectories(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::string whole(path, pathLength(path));
  // Most calls find the directory, or at least its parent, already there:
  // try the whole path first and walk back only while directories are
  // missing, then create the missing ones from the top down.
  std::vector<size_t> missing;  // ends of the prefixes to create, deepest first
  size_t end = whole.size();
  for (;;) {
    std::string prefix = whole.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) == 0) break;
    if (errno == EEXIST) {
      if (!isDirectory(prefix.c_str())) return false;
      break;
    }
    if (errno != ENOENT) return false;
    size_t parentEnd = whole.rfind('/', end - 1);
    while (parentEnd != std::string::npos && parentEnd > 0 && whole[parentEnd - 1] == '/') {
      parentEnd--;
    }
    // No parent left to create: the start of the path itself is missing.
    if (parentEnd == std::string::npos || parentEnd == 0) return false;
    missing.push_back(end);
    end = parentEnd;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!makeOneDirectory(whole.substr(0, *it).c_str())) return false;
  }
  return true;
}

void removeTree(const char* path) {
  if (path == nullptr || *path == '\0') return;
  std::string whole(path, pathLength(path));
  if (isProtected(whole)) return;
  removeEntry(AT_FDCWD, whole.c_str());
}

}  // namespace vel
