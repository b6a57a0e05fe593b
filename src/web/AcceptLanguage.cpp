/*
 * Ranks the entries of an Accept-Language header by quality and uses that ranking to find page
 * files, the client program's language and the message files, all through the ContentCache. add
 * fills the list and the lookups walk it from the front. All entries must be added before language
 * or messageFiles is first called, because both keep their first result, even an empty one. Page
 * lookups store nothing here and walk the list on each call.
 */
#include "web/AcceptLanguage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/StringBuffer.h"
#include "web/ContentCache.h"
#include "web/Status.h"
#include "web/Template.h"

namespace vel {

namespace {

constexpr int kPathSize = 1100;

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The quality of the rest of an entry (";q=0.7" gives 70); 100 without one,
// and at most 100.
int qualityOf(const char* rest) {
  if (strncmp(rest, ";q=", 3) != 0) return 100;
  const char* p = rest + 3;
  while (*p == '0') p++;
  // With the zeros skipped, "0.75" has become ".75": the 7 gives 70 and the 5 is added below,
  // making 75. "1" has no leading point and keeps 100. Digits after the hundredths are ignored.
  int quality = 100;
  if (p[0] == '.' && isDigit(p[1])) quality = 10 * (p[1] - '0');
  // The digit two places after the zeros: the hundredths of "0.75".
  if (p[0] != '\0' && p[1] != '\0' && isDigit(p[2])) quality += p[2] - '0';
  // "q=1.5" would add to the 100 it starts from; no entry ranks above an
  // entry without a quality.
  return quality > 100 ? 100 : quality;
}

}  // namespace

std::string bytesOf(const StringBuffer& buffer) {
  std::string bytes(static_cast<size_t>(buffer.length()), '\0');
  buffer.copyBytes(bytes.data());
  return bytes;
}

StringBuffer* bufferOf(const std::string& bytes) {
  StringBuffer* buffer = new StringBuffer(static_cast<int>(bytes.size()));
  buffer->append(bytes.data(), static_cast<int>(bytes.size()));
  return buffer;
}

AcceptLanguage::AcceptLanguage() : entries_(), count_(0), chosen_(false) {
  logger.debug("AcceptLanguage", "()");
}

// The stored lookup results are copied too, so the copy does not search again for what the source
// already found; the message files themselves are shared.
AcceptLanguage::AcceptLanguage(const AcceptLanguage& other)
    : count_(other.count_),
      language_(other.language_),
      country_(other.country_),
      chosen_(other.chosen_),
      messages_(other.messages_),
      messagesLoaded_(other.messagesLoaded_) {
  memcpy(entries_, other.entries_, sizeof entries_);
  logger.debug("AcceptLanguage", "()");
}

AcceptLanguage& AcceptLanguage::operator=(const AcceptLanguage& other) {
  logger.debug("AcceptLanguage", "operator=");
  // memcpy must not get overlapping source and target, so self-assignment ends here.
  if (this == &other) return *this;
  memcpy(entries_, other.entries_, sizeof entries_);
  count_ = other.count_;
  language_ = other.language_;
  country_ = other.country_;
  chosen_ = other.chosen_;
  messages_ = other.messages_;
  messagesLoaded_ = other.messagesLoaded_;
  return *this;
}

AcceptLanguage::~AcceptLanguage() { logger.debug("AcceptLanguage", "~() count = %d", count_); }

void AcceptLanguage::add(const char* text) {
  size_t length = strlen(text);
  // The count check guarantees a free slot for the memmove below. The length check drops "*" and
  // the empty string.
  if (count_ >= kMaxEntries || length < 2) return;
  Entry entry;
  for (int i = 0; i < 2; i++) {
    char c = text[i];
    // 'D' (68) becomes 'd' (100). Other characters up to 96 land outside a to z, as '-' (45) does
    // at 77, and the entry is refused.
    if (static_cast<unsigned char>(c) <= 96) c = static_cast<char>(c + 32);
    if (!isLetter(c)) return;
    entry.language[i] = c;
  }
  entry.country[0] = entry.country[1] = ' ';
  const char* rest = text + 2;
  if (length > 4 && (text[2] == '-' || text[2] == '_')) {
    for (int i = 0; i < 2; i++) {
      char c = text[3 + i];
      // Folds the other way, 'u' (117) to 'U' (85). A region that is not two letters drops the
      // whole entry, so "es-419" is not listed even as "es".
      if (static_cast<unsigned char>(c) > 'Z') c = static_cast<char>(c - 32);
      if (!isUpper(c)) return;
      entry.country[i] = c;
    }
    rest = text + 5;
  }
  entry.quality = qualityOf(rest);
  // Entries of equal quality keep the order of the header: with 100, 70, 50 in the list, a new 70
  // goes to index 2.
  int at = 0;
  while (at < count_ && entries_[at].quality >= entry.quality) at++;
  memmove(entries_ + at + 1, entries_ + at, sizeof(Entry) * (count_ - at));
  entries_[at] = entry;
  count_++;
  logger.debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
               entry.country[0], entry.country[1], entry.quality);
}

// `out` must hold 8 bytes; the longest name, "ll_CC", takes 6 with its terminating zero.
void AcceptLanguage::entryName(int i, char* out) const {
  const Entry& e = entries_[i];
  if (e.country[0] == ' ') {
    snprintf(out, 8, "%c%c", e.language[0], e.language[1]);
  } else {
    snprintf(out, 8, "%c%c_%c%c", e.language[0], e.language[1], e.country[0], e.country[1]);
  }
}

bool AcceptLanguage::variantPath(const char* path, int i, char* out) const {
  char name[8];
  entryName(i, name);
  const char* dot = strrchr(path, '.');
  // For entry de_AT, "news.html" becomes "news_de_AT.html"; without a dot the name goes at the
  // end.
  size_t head = dot != nullptr ? static_cast<size_t>(dot - path) : strlen(path);
  const char* tail = dot != nullptr ? dot : "";
  int n = snprintf(out, kPathSize, "%.*s_%s%s", static_cast<int>(head), path, name, tail);
  // snprintf returns the length the whole path needs, so a result of kPathSize or more means it
  // was cut off.
  return n > 0 && n < kPathSize;
}

std::string AcceptLanguage::readWholeText(const char* path) {
  std::shared_ptr<const CachedFile> file;
  if (ContentCache::get(path, file) != ContentCache::Found::kText) {
    // Thrown as a pointer, so a handler has to catch Exception*.
    throw new Exception(String::empty + "Cannot open " + path);
  }
  return file->text;
}

StringBuffer* AcceptLanguage::readWholeFile(const char* path) { return bufferOf(readWholeText(path)); }

std::shared_ptr<const CachedFile> AcceptLanguage::loadLocalizedFile(const char* path, const struct stat* pathStatus) {
  char variant[kPathSize];
  std::shared_ptr<const CachedFile> file;
  for (int i = 0; i < count_; i++) {
    const char* chosen = nullptr;
    ContentCache::Found found = ContentCache::Found::kMissing;
    // `chosen` remembers which path was tried, for the message below. A variant path that is too
    // long counts as missing.
    if (variantPath(path, i, variant)) found = ContentCache::get(chosen = variant, file);
    // The unsuffixed file stands in for a plain "en" entry at that entry's rank: for "en, de" it
    // comes before the German variant. "en_US" does not get this and the search goes on.
    bool plainEnglish = entries_[i].language[0] == 'e' && entries_[i].language[1] == 'n' &&
                        entries_[i].country[0] == ' ';
    if (found == ContentCache::Found::kMissing && plainEnglish)
      found = ContentCache::get(chosen = path, file, pathStatus);
    if (found == ContentCache::Found::kText) return file;
    // A variant that exists but cannot be read ends the search instead of giving way to a less
    // wanted language.
    if (found == ContentCache::Found::kUnreadable)
      throw new Exception(String::empty + "Cannot open " + chosen);
  }
  // Reached when no entry matched or the list is empty. `pathStatus` belongs to `path` alone, so
  // it is not passed along for variants.
  if (ContentCache::get(path, file, pathStatus) != ContentCache::Found::kText) {
    throw new Exception(String::empty + "Cannot open " + path);
  }
  return file;
}

std::string AcceptLanguage::loadLocalizedText(const char* path) { return loadLocalizedFile(path)->text; }

StringBuffer* AcceptLanguage::loadLocalized(const char* path) { return bufferOf(loadLocalizedText(path)); }

String& AcceptLanguage::language() {
  if (chosen_) return language_;
  // Set before the search, so that finding nothing is remembered as well.
  chosen_ = true;
  char path[kPathSize];
  for (int i = 0; i < count_; i++) {
    char name[8];
    entryName(i, name);
    int n = snprintf(path, sizeof path, "%s/Quillon/i18n/Messages_%s.properties", status.config().configDir,
                     name);
    if (n <= 0 || n >= static_cast<int>(sizeof path) || !ContentCache::exists(path)) continue;
    char part[3] = {entries_[i].language[0], entries_[i].language[1], '\0'};
    language_ = part;
    // For an entry without a country, country_ is left as it was.
    if (entries_[i].country[0] != ' ') {
      char countryPart[3] = {entries_[i].country[0], entries_[i].country[1], '\0'};
      country_ = countryPart;
    }
    break;
  }
  return language_;
}

void AcceptLanguage::translate(StringBuffer& page) {
  std::string bytes = bytesOf(page);
  translate(bytes);
  page = bufferOf(bytes);
}

void AcceptLanguage::translate(std::string& page) { translateTags(page, *this); }

const std::vector<std::shared_ptr<const CachedFile>>& AcceptLanguage::messageFiles() {
  if (messagesLoaded_) return messages_;
  messagesLoaded_ = true;
  char path[kPathSize];
  std::shared_ptr<const CachedFile> file;
  // Every entry's file is collected, not just the first, so a key absent from one language can
  // still be found in the next. The general file comes last.
  for (int i = 0; i < count_; i++) {
    char name[8];
    entryName(i, name);
    int n = snprintf(path, sizeof path, "%s/messages_%s", status.config().configDir, name);
    if (n > 0 && n < static_cast<int>(sizeof path) &&
        ContentCache::get(path, file) == ContentCache::Found::kText) {
      // The shared pointer keeps the file's text alive here even if the cache drops its own entry.
      messages_.push_back(file);
    }
  }
  snprintf(path, sizeof path, "%s/messages", status.config().configDir);
  if (ContentCache::get(path, file) == ContentCache::Found::kText) messages_.push_back(file);
  return messages_;
}

}  // namespace vel
