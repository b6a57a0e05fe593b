#include "web/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/ChangeWatch.h"

namespace vel {

namespace {

constexpr size_t kReadPiece = 65536;

bool contains(const std::string& text, const char* word) {
  return memmem(text.data(), text.size(), word, strlen(word)) != nullptr;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the line at `lineStart` of a message file is an entry for `key`
// (the key, then blanks, then "="); if so its value goes to `value`: from
// after "=" and its blanks to the line end, a backslash at the end of a
// line joining the next one.
bool matchAt(const std::string& file, size_t lineStart, const std::string& key, std::string& value) {
  size_t lineEnd = file.find('\n', lineStart);
  if (lineEnd == std::string::npos) lineEnd = file.size();
  if (lineEnd - lineStart < key.size() || file.compare(lineStart, key.size(), key) != 0) return false;
  size_t p = lineStart + key.size();
  while (p < lineEnd && file[p] == ' ') p++;
  if (p >= lineEnd || file[p] != '=') return false;
  p++;
  while (p < lineEnd && file[p] == ' ') p++;
  value.clear();
  for (;;) {
    size_t end = file.find('\n', p);
    if (end == std::string::npos) end = file.size();
    size_t valueEnd = end;
    if (valueEnd > p && file[valueEnd - 1] == '\r') valueEnd--;
    if (valueEnd > p && file[valueEnd - 1] == '\\' && end < file.size()) {
      value.append(file, p, valueEnd - 1 - p);
      p = end + 1;
      continue;
    }
    value.append(file, p, valueEnd - p);
    return true;
  }
}

std::string_view trimmedRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The whole file through its descriptor; false when it cannot be read.
bool readAll(int descriptor, std::string& text, size_t sizeHint) {
  text.clear();
  text.reserve(sizeHint);
  char piece[kReadPiece];
  for (;;) {
    ssize_t n = read(descriptor, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(piece, static_cast<size_t>(n));
  }
}

// A folder's status as far as entries coming and going change it.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified = {};
  struct timespec changed = {};
};

struct KeptFile {
  std::shared_ptr<const CachedFile> file;
  // Checked by stat in the change generation `generation` of the cache,
  // after the file was watched: unchanged until that generation moves.
  bool trusted = false;
};

struct ThreadCache {
  std::unordered_map<std::string, KeptFile> files;
  // The change generation of the current scope (0: changes are not
  // watched, every lookup takes the file's status).
  unsigned long generation = 0;
  // Files found missing, with their folder's stamp when they were missed.
  std::unordered_map<std::string, FolderStamp> missing;
  // Folder stamps taken in the current request scope (false: no folder).
  std::unordered_map<std::string, std::pair<bool, FolderStamp>> folders;
  int scopes = 0;
};

ThreadCache& threadCache() {
  thread_local ThreadCache cache;
  return cache;
}

// The folder part of `path` without slashes at its end, so that "a//b"
// and "a/c" name one folder.
std::string folderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  while (slash > path && slash[-1] == '/') slash--;
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// The stamp of `path`'s folder, taken once per request scope; false when
// the folder cannot be asked for.
bool folderStamp(ThreadCache& cache, const char* path, FolderStamp& stamp) {
  std::string folder = folderOf(path);
  auto known = cache.folders.find(folder);
  if (known == cache.folders.end()) {
    struct stat info;
    std::pair<bool, FolderStamp> taken{stat(folder.c_str(), &info) == 0, {}};
    if (taken.first) taken.second = {info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
    known = cache.folders.emplace(std::move(folder), taken).first;
  }
  stamp = known->second.second;
  return known->second.first;
}

bool sameStamp(const FolderStamp& a, const FolderStamp& b) {
  return a.device == b.device && a.inode == b.inode && sameTime(a.modified, b.modified) &&
         sameTime(a.changed, b.changed);
}

// Whether `path` is a file missed earlier whose folder has not changed
// since (only within a request scope).
bool knownMissing(ThreadCache& cache, const char* path) {
  if (cache.scopes == 0) return false;
  auto missed = cache.missing.find(path);
  if (missed == cache.missing.end()) return false;
  FolderStamp now;
  if (folderStamp(cache, path, now) && sameStamp(now, missed->second)) return true;
  cache.missing.erase(missed);
  return false;
}

// Remembers a file that stat did not find, when its folder had been left
// alone long enough for a change to show in its times.
void noteMissing(ThreadCache& cache, const char* path, int error) {
  if (cache.scopes == 0 || error != ENOENT) return;
  // A link whose target is missing may come to life without its folder
  // changing.
  struct stat link;
  if (lstat(path, &link) == 0) return;
  FolderStamp stamp;
  if (!folderStamp(cache, path, stamp)) return;
  time_t now = time(nullptr);
  if (now - stamp.modified.tv_sec < ContentCache::kSettleSeconds ||
      now - stamp.changed.tv_sec < ContentCache::kSettleSeconds) {
    return;
  }
  if (cache.missing.size() >= ContentCache::kMaxEntries) cache.missing.clear();
  cache.missing[path] = stamp;
}

// The status of `path`; false when it is missing (remembered as such).
bool statusOf(ThreadCache& cache, const char* path, struct stat& info) {
  if (knownMissing(cache, path)) return false;
  if (stat(path, &info) == 0) return true;
  noteMissing(cache, path, errno);
  return false;
}

}  // namespace

ContentCache::RequestScope::RequestScope() {
  ThreadCache& cache = threadCache();
  if (cache.scopes++ > 0) return;
  cache.folders.clear();
  unsigned long generation = ChangeWatch::current();
  if (generation == 0 || generation != cache.generation) {
    for (auto& [path, kept] : cache.files) kept.trusted = false;
  }
  cache.generation = generation;
}

ContentCache::RequestScope::~RequestScope() { threadCache().scopes--; }

bool ContentCache::exists(const char* path) {
  struct stat info;
  return statusOf(threadCache(), path, info);
}

bool CachedFile::settled() const {
  return readAt_ - modified_.tv_sec >= ContentCache::kSettleSeconds &&
         readAt_ - changed_.tv_sec >= ContentCache::kSettleSeconds;
}

void CachedFile::analyse() {
  hasHead = contains(text, "<head>");
  hasBody = contains(text, "<body>");
  hasLanguage = contains(text, "@LANGUAGE@");
  hasDay = contains(text, "<dd/>");
  hasUtf8 = contains(text, "utf-8");
  // The first line for each name (the text before a line's first "=",
  // blanks at its end dropped), so that a page's many keys need not each
  // scan the whole file.
  firstLine_.clear();
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const void* found = memchr(text.data() + lineStart, '=', lineEnd - lineStart);
    if (found != nullptr) {
      size_t equals = static_cast<size_t>(static_cast<const char*>(found) - text.data());
      std::string_view name = trimmedRight(std::string_view(text).substr(lineStart, equals - lineStart));
      firstLine_.emplace(name, lineStart);
    }
    lineStart = lineEnd + 1;
  }
}

// Every line, in file order, as the entries are defined.
bool CachedFile::scan(const std::string& key, std::string& value) const {
  for (size_t lineStart = 0; lineStart < text.size();) {
    if (matchAt(text, lineStart, key, value)) return true;
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) break;
    lineStart = lineEnd + 1;
  }
  return false;
}

// An entry's line has the key (without its end blanks) as its name, unless
// the key holds "="; when the first line of that name is no entry, the
// file is scanned.
bool CachedFile::lookUp(const std::string& key, std::string& value) const {
  if (key.find('=') != std::string::npos) return scan(key, value);
  auto found = firstLine_.find(trimmedRight(key));
  if (found == firstLine_.end()) return false;
  return matchAt(text, found->second, key, value) || scan(key, value);
}

ContentCache::Found ContentCache::get(const char* path, std::shared_ptr<const CachedFile>& file) {
  return get(path, file, nullptr);
}

ContentCache::Found ContentCache::get(const char* path, std::shared_ptr<const CachedFile>& file,
                                      const struct stat* taken) {
  file.reset();
  ThreadCache& cache = threadCache();
  auto known = cache.files.find(path);
  if (taken == nullptr && cache.scopes > 0 && known != cache.files.end() && known->second.trusted) {
    file = known->second.file;
    return Found::kText;
  }
  // Watched before its status is taken: a change after that is an event.
  bool watched = taken == nullptr && cache.scopes > 0 && cache.generation != 0 && ChangeWatch::watch(path);
  struct stat info;
  if (taken != nullptr) {
    info = *taken;
  } else if (!statusOf(cache, path, info)) {
    return Found::kMissing;
  }
  time_t now = time(nullptr);
  if (known != cache.files.end()) {
    const CachedFile& entry = *known->second.file;
    bool same = entry.device_ == info.st_dev && entry.inode_ == info.st_ino && entry.size_ == info.st_size &&
                sameTime(entry.modified_, info.st_mtim) && sameTime(entry.changed_, info.st_ctim);
    if (same && entry.settled()) {
      known->second.trusted = watched;
      file = known->second.file;
      return Found::kText;
    }
  }
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return Found::kUnreadable;
  auto fresh = std::make_shared<CachedFile>();
  // The status that goes with the text is the descriptor's own.
  bool ok =
      fstat(descriptor, &info) == 0 && readAll(descriptor, fresh->text, static_cast<size_t>(info.st_size));
  close(descriptor);
  if (!ok) return Found::kUnreadable;
  fresh->device_ = info.st_dev;
  fresh->inode_ = info.st_ino;
  fresh->size_ = info.st_size;
  fresh->modified_ = info.st_mtim;
  fresh->changed_ = info.st_ctim;
  fresh->readAt_ = now;
  fresh->analyse();
  if (cache.files.size() >= kMaxEntries) cache.files.clear();
  cache.files[path] = KeptFile{fresh, watched && fresh->settled()};
  file = std::move(fresh);
  return Found::kText;
}

}  // namespace vel
