/*
 * Turns command-line paths into the flat list of items an upload works through. Data paths are
 * first compared for clashing root names, then each is walked depth first, through links, and
 * appended to one shared list; a track file skips the walk and becomes a single item. A missing
 * path or a name clash ends the plan with a ClientError, whereas an unreadable folder or a special
 * file costs a warning and is left out. The walk remembers the folders it is currently inside,
 * which is how it stops at loops.
 */
#include "UploadPlan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "ClientError.h"

namespace vel::client {

namespace {

using Identity = std::pair<dev_t, ino_t>;

UploadItem itemOf(UploadItem::Kind kind, const std::string& source, const std::string& name,
                  const struct stat& info) {
  UploadItem item;
  item.kind = kind;
  item.source = source;
  item.name = name;
  // st_size of a folder measures its own listing, not data to send, so it counts as 0 and stays
  // out of totalBytes.
  item.size = kind == UploadItem::Kind::kDirectory ? 0 : static_cast<uint64_t>(info.st_size);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  item.mode = info.st_mode & 07777;
  // A time before 1970 becomes 0, so no negative number reaches the command line.
  item.time = info.st_mtime > 0 ? static_cast<long long>(info.st_mtime) : 0;
  return item;
}

// Gives an empty list both for an empty folder and for one that cannot be opened; a caller that
// must tell them apart has to probe first. readdir promises no order, so the sort is what makes
// the plan repeatable.
std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Borrows both lists, which must outlive it. With a null `warnings` the texts are dropped, but the
// entries are left out all the same.
class Walker {
 public:
  Walker(std::vector<UploadItem>& items, std::vector<std::string>* warnings)
      : items_(items), warnings_(warnings) {}

  // `name` empty: the folder's contents go to the root.
  void add(const std::string& source, const std::string& name, const struct stat& info) {
    if (S_ISREG(info.st_mode)) {
      items_.push_back(itemOf(UploadItem::Kind::kFile, source, name, info));
    } else if (S_ISDIR(info.st_mode)) {
      addFolder(source, name, info);
    } else {
      warn(source + ": not a file or folder, left out");
    }
  }

 private:
  void addFolder(const std::string& source, const std::string& name, const struct stat& info) {
    Identity self{info.st_dev, info.st_ino};
    // Only folders on the way down to this one count: a folder linked twice side by side is sent
    // twice, while one met again inside itself stops here.
    if (std::find(walking_.begin(), walking_.end(), self) != walking_.end()) {
      warn(source + ": a link back into a folder being sent, left out");
      return;
    }
    // sortedEntries would show an unreadable folder as empty, and it would be sent as an empty
    // folder without a word.
    DIR* probe = opendir(source.c_str());
    if (probe == nullptr) {
      warn(source + ": cannot read the folder (" + strerror(errno) + "), left out");
      return;
    }
    closedir(probe);
    walking_.push_back(self);
    std::string base = source;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // For "/" the base becomes empty, so that entries read "/etc" and not "//etc".
    if (base == "/") base.clear();
    for (const std::string& entry : sortedEntries(source)) {
      std::string path = base + "/" + entry;
      struct stat child;
      // stat follows links, so a dangling link fails here and is left out.
      if (stat(path.c_str(), &child) != 0) {
        warn(path + ": " + strerror(errno) + ", left out");
        continue;
      }
      // walking_ cannot know folders above the starting point: when /a/b is sent and holds a link
      // to /a, the walk would take in all of /a before it met b again.
      if (S_ISDIR(child.st_mode) && leadsToAnAncestor(path, source)) {
        warn(path + ": a link to a folder that holds it, not followed");
        continue;
      }
      add(path, name.empty() ? entry : name + "/" + entry, child);
    }
    walking_.pop_back();
    // An empty name is the disc's root, which exists already and needs no item.
    if (!name.empty()) items_.push_back(itemOf(UploadItem::Kind::kDirectory, source, name, info));
  }

  // True when `path` is a link to `folder` or to a folder above it
  // ("loop -> ..."): following it would send the tree around the folder.
  static bool leadsToAnAncestor(const std::string& path, const std::string& folder) {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
    std::unique_ptr<char, decltype(&free)> target(realpath(path.c_str(), nullptr), free);
    std::unique_ptr<char, decltype(&free)> here(realpath(folder.c_str(), nullptr), free);
    if (!target || !here) return false;
    std::string above = target.get();
    std::string inside = here.get();
    if (above == "/") return true;
    // The added slash keeps siblings apart: "/a/b" holds "/a/b/c" but not "/a/bc".
    return inside == above || inside.rfind(above + "/", 0) == 0;
  }

  void warn(const std::string& text) {
    if (warnings_ != nullptr) warnings_->push_back(text);
  }

  std::vector<UploadItem>& items_;
  std::vector<std::string>* warnings_;
  std::vector<Identity> walking_;
};

// The last component of `path` ("a/b/" gives "b").
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Two PATHs that give the disc's root the same name would merge into one
// folder, the second file replacing the first: refused before anything is
// sent. A named PATH is checked against the other named PATHs and the
// entries of the folders sent by their contents ("dir/"); two such
// folders' entries among themselves are left to the server.
void refuseSameNames(const std::vector<std::string>& paths) {
  // Both map a root name to the path that claimed it first, for the error text; `listed` holds the
  // entries of folders sent by their contents.
  std::map<std::string, std::string> named;
  std::map<std::string, std::string> listed;
  for (const std::string& path : paths) {
    struct stat info;
    bool contents =
        !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && path.back() == '/';
    std::vector<std::string> names =
        contents ? sortedEntries(path) : std::vector<std::string>{baseName(path)};
    for (const std::string& name : names) {
      std::string source = contents ? path + name : path;
      auto at = named.find(name);
      bool added = at == named.end();
      if (added && !contents) {
        auto other = listed.find(name);
        if (other != listed.end()) {
          at = other;
          added = false;
        }
      }
      // A listed name that occurs again among listed ones still counts as added; emplace then
      // keeps the first source.
      if (added) (contents ? listed : named).emplace(name, source);
      if (!added) {
        throw ClientError(kExitUsage, at->second + " and " + source + " would both be \"" + name +
                                          "\" on the disc, the second replacing the first: rename one");
      }
    }
  }
}

}  // namespace

std::vector<UploadItem> dataItems(const std::vector<std::string>& paths,
                                  std::vector<std::string>* warnings) {
  refuseSameNames(paths);
  std::vector<UploadItem> items;
  Walker walker(items, warnings);
  for (const std::string& path : paths) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      throw ClientError(kExitFailed, path + ": " + strerror(errno));
    }
    bool contents = S_ISDIR(info.st_mode) && !path.empty() && path.back() == '/';
    std::string name = contents ? "" : baseName(path);
    // These are no names for an entry on the disc. "/" itself gets past, since its trailing slash
    // already asks for the contents.
    if (!contents && (name == "/" || name == "." || name == "..")) {
      throw ClientError(kExitUsage, path + ": name it with a trailing \"/\" to send its contents");
    }
    walker.add(path, name, info);
  }
  return items;
}

UploadItem trackItem(const std::string& path, const std::string& type) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) throw ClientError(kExitFailed, path + ": " + strerror(errno));
  if (!S_ISREG(info.st_mode)) throw ClientError(kExitFailed, path + ": not a file");
  UploadItem item = itemOf(UploadItem::Kind::kTrack, path, path, info);
  item.type = type;
  return item;
}

uint64_t totalBytes(const std::vector<UploadItem>& items) {
  uint64_t total = 0;
  for (const UploadItem& item : items) total += item.size;
  return total;
}

}  // namespace vel::client
