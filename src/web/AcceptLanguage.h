// AcceptLanguage is what a browser's Accept-Language header says: up to 20
// entries (language, optional country, quality) in descending order of
// quality, and the language the pages are shown in. It also picks the
// language variant of a page file, chooses the language of the client
// program's translation files and replaces the <i18n> tags of a page from
// the message files of the configuration directory.
//
// One per HTTP request, owned by the HTTPRequest; one thread. Files come
// through the ContentCache: read once and kept until they change on disk.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/String.h"
#include "web/ContentCache.h"

namespace vel {

class StringBuffer;

class AcceptLanguage {
 public:
  static constexpr int kMaxEntries = 20;
  // At most this many <i18n> tags are translated in one page.
  static constexpr int kMaxTags = 1000;

  struct Entry {
    char language[2];  // lower case
    char country[2];   // upper case, or two blanks
    int quality;       // 0 to 100
  };

  AcceptLanguage();
  AcceptLanguage(const AcceptLanguage& other);
  AcceptLanguage& operator=(const AcceptLanguage& other);
  ~AcceptLanguage();

  // Parses one entry of the header ("de-de", "en_US", "en;q=0.7") and
  // inserts it after all entries of greater or equal quality. Entries that
  // are no language, and all entries after the twentieth, are ignored.
  void add(const char* entry);

  int count() const { return count_; }
  const Entry& entry(int i) const { return entries_[i]; }
  // "ll" or "ll_CC" of entry i.
  void entryName(int i, char* out) const;

  // The text of the page file `path` in the first accepted language that
  // has a variant (path with "_ll" or "_ll_CC" before its last "."; the
  // unsuffixed file is the English one). A new heap StringBuffer that the
  // caller deletes. Throws "Cannot open " + path.
  StringBuffer* loadLocalized(const char* path);
  // The same as bytes.
  std::string loadLocalizedText(const char* path);
  // The same as the cached file (text and the template words it holds).
  // `pathStatus`, when given, is the status of `path` itself just taken
  // for this request.
  std::shared_ptr<const CachedFile> loadLocalizedFile(const char* path, const struct stat* pathStatus = nullptr);
  // The language of the first entry for which the client program has a
  // translation file (configDir/Quillon/i18n/Messages_ll[_CC].properties),
  // empty when none has. The first call also sets the country; later calls
  // return the stored result. Returns this object's own String.
  String& language();
  String& country() { return country_; }
  // Replaces every <i18n>key</i18n> of the page by the key's value from
  // the message files (messages_ll[_CC] for each entry, then messages); a
  // key found nowhere stays as plain text.
  void translate(StringBuffer& page);
  void translate(std::string& page);
  // The message files in the order they are asked for a key
  // (messages_ll[_CC] for each entry that has one, then messages); looked
  // up once per request.
  const std::vector<std::shared_ptr<const CachedFile>>& messageFiles();

  // Reads a whole file into a new heap StringBuffer (caller deletes).
  // Throws "Cannot open " + path.
  static StringBuffer* readWholeFile(const char* path);
  static std::string readWholeText(const char* path);

 private:
  // `path` with "_ll[_CC]" of entry i inserted before its last ".", into
  // `out` (at least 1100 bytes). False when the path is too long.
  bool variantPath(const char* path, int i, char* out) const;

  Entry entries_[kMaxEntries];
  int count_;
  String language_;
  String country_;
  bool chosen_;
  std::vector<std::shared_ptr<const CachedFile>> messages_;
  bool messagesLoaded_ = false;
};

// The bytes of a buffer, and a new heap buffer (caller deletes) holding
// bytes; the page code works on bytes and hands buffers out.
std::string bytesOf(const StringBuffer& buffer);
StringBuffer* bufferOf(const std::string& bytes);

}  // namespace vel
