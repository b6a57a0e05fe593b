// ContentCache keeps the files the pages are made of (templates, shared
// page parts, message files) in memory between requests. A file is read
// once and kept until its status changes: every lookup asks the system for
// the file's status (one stat) and reads the file again only when the
// inode, size, modification or change time differ from those it was read
// with, so a change on disk shows on the next request, as when every
// request read the files afresh.
//
// A file changed within kSettleSeconds of being read is read again at its
// next lookup, until it has been left alone that long: two changes within
// one tick of the file system's clock could otherwise leave the same times.
//
// A file found missing within a request scope (the language variants a
// browser asks for and few sites have) is remembered with the status of
// its folder: while the folder keeps its inode and times, and had been
// left alone kSettleSeconds when the file was missed, no file has been
// created, renamed or linked into it, and the file is still missing. Each
// folder is asked for once per scope, so the variants of a page view cost
// one stat of their folder, not one each. Outside a scope every lookup
// asks for the file itself.
//
// Within a request scope, a file checked by stat after it was watched
// for changes (ChangeWatch) is taken as unchanged, with no stat, until an
// event about any watched file comes; then every file is checked again.
// A file that is a symbolic link, or lies in a folder reached through
// one, is not watched and is asked for every time.
//
// Each thread keeps its own cache (connection threads are reused for
// many requests), so lookups take no lock; an entry is shared with the
// caller by reference count and stays valid while the caller holds it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel {

class CachedFile {
 public:
  std::string text;
  // Whether the text holds these template words (looked up once per read).
  bool hasHead = false;      // "<head>"
  bool hasBody = false;      // "<body>"
  bool hasLanguage = false;  // "@LANGUAGE@"
  bool hasDay = false;       // "<dd/>"
  bool hasUtf8 = false;      // "utf-8"

  // A message file's entries: the value for `key`, as the line "key =
  // value" gives it (continued lines joined); false when none.
  bool lookUp(const std::string& key, std::string& value) const;

  // Fills the flags and the entry index from the text.
  void analyse();

  // Whether the file had been left alone kSettleSeconds when it was read.
  bool settled() const;

 private:
  friend class ContentCache;
  bool scan(const std::string& key, std::string& value) const;

  std::unordered_map<std::string_view, size_t> firstLine_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = 0;
  struct timespec modified_ = {};
  struct timespec changed_ = {};
  time_t readAt_ = 0;
};

class ContentCache {
 public:
  static constexpr int kSettleSeconds = 2;
  // Entries a thread keeps at most; beyond it the thread's cache starts
  // afresh (a browser asking for many page variants cannot grow it).
  static constexpr size_t kMaxEntries = 256;

  enum class Found { kMissing, kUnreadable, kText };

  // The current text of `path` for this thread. kMissing when the file
  // does not exist (stat fails), kUnreadable when it exists but cannot be
  // opened or read; `file` is set only with kText.
  static Found get(const char* path, std::shared_ptr<const CachedFile>& file);
  // The same with the status of `path` that the caller has just taken for
  // this request (null: none), so that the file is not asked for twice.
  static Found get(const char* path, std::shared_ptr<const CachedFile>& file, const struct stat* taken);
  // Whether `path` exists; a missing file is remembered as get() does.
  static bool exists(const char* path);

  // The lookups of one request on this thread, while it lives (scopes may
  // nest; the outermost one counts).
  class RequestScope {
   public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
  };
};

}  // namespace vel
