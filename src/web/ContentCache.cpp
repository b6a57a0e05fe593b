#include "web/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

struct ThreadCache {
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files;
};

ThreadCache& threadCache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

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
  struct stat info;
  if (taken != nullptr) {
    info = *taken;
  } else if (stat(path, &info) != 0) {
    return Found::kMissing;
  }
  ThreadCache& cache = threadCache();
  auto known = cache.files.find(path);
  time_t now = time(nullptr);
  if (known != cache.files.end()) {
    const CachedFile& entry = *known->second;
    bool same = entry.device_ == info.st_dev && entry.inode_ == info.st_ino && entry.size_ == info.st_size &&
                sameTime(entry.modified_, info.st_mtim) && sameTime(entry.changed_, info.st_ctim);
    bool settled = entry.readAt_ - info.st_mtim.tv_sec >= kSettleSeconds &&
                   entry.readAt_ - info.st_ctim.tv_sec >= kSettleSeconds;
    if (same && settled) {
      file = known->second;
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
  cache.files[path] = fresh;
  file = std::move(fresh);
  return Found::kText;
}

}  // namespace vel
