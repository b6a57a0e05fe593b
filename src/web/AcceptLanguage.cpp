#include "web/AcceptLanguage.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/StringBuffer.h"

namespace vel {

namespace {

constexpr int kPathSize = 1100;
constexpr size_t kReadPiece = 4094;
const char kOpenTag[] = "<i18n>";
const char kCloseTag[] = "</i18n>";

bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The quality of the rest of an entry (";q=0.7" gives 70); 100 without one,
// and at most 100.
int qualityOf(const char* rest) {
  if (strncmp(rest, ";q=", 3) != 0) return 100;
  const char* p = rest + 3;
  while (*p == '0') p++;
  int quality = 100;
  if (p[0] == '.' && isDigit(p[1])) quality = 10 * (p[1] - '0');
  // The digit two places after the zeros: the hundredths of "0.75".
  if (p[0] != '\0' && p[1] != '\0' && isDigit(p[2])) quality += p[2] - '0';
  // "q=1.5" would add to the 100 it starts from; no entry ranks above an
  // entry without a quality.
  return quality > 100 ? 100 : quality;
}

// Appends the whole file to `text` (read in pieces of up to 4094 bytes,
// the file's size reserved first); false when it cannot be opened. Plain
// descriptor calls: every page view reads several files.
bool readFileText(const char* path, std::string& text) {
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat info;
  if (fstat(descriptor, &info) == 0 && info.st_size > 0) text.reserve(text.size() + static_cast<size_t>(info.st_size));
  char piece[kReadPiece];
  ssize_t n;
  while ((n = read(descriptor, piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(piece, static_cast<size_t>(n));
  }
  close(descriptor);
  return true;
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

// Puts `value` in front of the untranslated rest of the page (from `pos`):
// into the room in front of it that the part already gone through leaves,
// or, when that is too small, into a new buffer with as much room again
// in front as the new rest takes. A page whose values hold tags is then
// not copied again for each one of them.
void putBack(std::string& page, size_t& pos, const std::string& value) {
  if (value.size() > pos) {
    size_t rest = page.size() - pos;
    size_t room = value.size() + rest;
    std::string moved;
    moved.reserve(room + rest);
    moved.append(room, '\0');
    moved.append(page, pos, std::string::npos);
    page.swap(moved);
    pos = room;
  }
  pos -= value.size();
  page.replace(pos, value.size(), value);
}

// One message file read whole, with the first line for each name (the
// text before a line's first "=", blanks at its end dropped), so that a
// page's many keys need not each scan the whole file.
struct MessageFile {
  std::string text;
  std::unordered_map<std::string_view, size_t> firstLine;

  void index() {
    size_t lineStart = 0;
    while (lineStart < text.size()) {
      size_t lineEnd = text.find('\n', lineStart);
      if (lineEnd == std::string::npos) lineEnd = text.size();
      const void* found = memchr(text.data() + lineStart, '=', lineEnd - lineStart);
      if (found != nullptr) {
        size_t equals = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        std::string_view name = trimmedRight(std::string_view(text).substr(lineStart, equals - lineStart));
        firstLine.emplace(name, lineStart);
      }
      lineStart = lineEnd + 1;
    }
  }

  // Every line, in file order, as the entries are defined.
  bool scan(const std::string& key, std::string& value) const {
    for (size_t lineStart = 0; lineStart < text.size();) {
      if (matchAt(text, lineStart, key, value)) return true;
      size_t lineEnd = text.find('\n', lineStart);
      if (lineEnd == std::string::npos) break;
      lineStart = lineEnd + 1;
    }
    return false;
  }

  // The first line that is an entry for `key`. An entry's line has the
  // key (without its end blanks) as its name, unless the key holds "=";
  // when the first line of that name is no entry, the file is scanned.
  bool lookUp(const std::string& key, std::string& value) const {
    if (key.find('=') != std::string::npos) return scan(key, value);
    auto found = firstLine.find(trimmedRight(key));
    if (found == firstLine.end()) return false;
    return matchAt(text, found->second, key, value) || scan(key, value);
  }
};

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

AcceptLanguage::AcceptLanguage(const AcceptLanguage& other)
    : count_(other.count_),
      language_(other.language_),
      country_(other.country_),
      chosen_(other.chosen_) {
  memcpy(entries_, other.entries_, sizeof entries_);
  logger.debug("AcceptLanguage", "()");
}

AcceptLanguage& AcceptLanguage::operator=(const AcceptLanguage& other) {
  logger.debug("AcceptLanguage", "operator=");
  if (this == &other) return *this;
  memcpy(entries_, other.entries_, sizeof entries_);
  count_ = other.count_;
  language_ = other.language_;
  country_ = other.country_;
  chosen_ = other.chosen_;
  return *this;
}

AcceptLanguage::~AcceptLanguage() { logger.debug("AcceptLanguage", "~() count = %d", count_); }

void AcceptLanguage::add(const char* text) {
  size_t length = strlen(text);
  if (count_ >= kMaxEntries || length < 2) return;
  Entry entry;
  for (int i = 0; i < 2; i++) {
    char c = text[i];
    if (static_cast<unsigned char>(c) <= 96) c = static_cast<char>(c + 32);
    if (!isLetter(c)) return;
    entry.language[i] = c;
  }
  entry.country[0] = entry.country[1] = ' ';
  const char* rest = text + 2;
  if (length > 4 && (text[2] == '-' || text[2] == '_')) {
    for (int i = 0; i < 2; i++) {
      char c = text[3 + i];
      if (static_cast<unsigned char>(c) > 'Z') c = static_cast<char>(c - 32);
      if (!isUpper(c)) return;
      entry.country[i] = c;
    }
    rest = text + 5;
  }
  entry.quality = qualityOf(rest);
  int at = 0;
  while (at < count_ && entries_[at].quality >= entry.quality) at++;
  memmove(entries_ + at + 1, entries_ + at, sizeof(Entry) * (count_ - at));
  entries_[at] = entry;
  count_++;
  logger.debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
               entry.country[0], entry.country[1], entry.quality);
}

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
  size_t head = dot != nullptr ? static_cast<size_t>(dot - path) : strlen(path);
  const char* tail = dot != nullptr ? dot : "";
  int n = snprintf(out, kPathSize, "%.*s_%s%s", static_cast<int>(head), path, name, tail);
  return n > 0 && n < kPathSize;
}

std::string AcceptLanguage::readWholeText(const char* path) {
  std::string text;
  if (!readFileText(path, text)) throw new Exception(String::empty + "Cannot open " + path);
  return text;
}

StringBuffer* AcceptLanguage::readWholeFile(const char* path) { return bufferOf(readWholeText(path)); }

std::string AcceptLanguage::loadLocalizedText(const char* path) {
  char variant[kPathSize];
  for (int i = 0; i < count_; i++) {
    if (variantPath(path, i, variant) && exists(variant)) return readWholeText(variant);
    bool plainEnglish = entries_[i].language[0] == 'e' && entries_[i].language[1] == 'n' &&
                        entries_[i].country[0] == ' ';
    if (plainEnglish && exists(path)) return readWholeText(path);
  }
  return readWholeText(path);
}

StringBuffer* AcceptLanguage::loadLocalized(const char* path) { return bufferOf(loadLocalizedText(path)); }

String& AcceptLanguage::language() {
  if (chosen_) return language_;
  chosen_ = true;
  char path[kPathSize];
  for (int i = 0; i < count_; i++) {
    char name[8];
    entryName(i, name);
    int n = snprintf(path, sizeof path, "%s/Quillon/i18n/Messages_%s.properties", config.configDir, name);
    if (n <= 0 || n >= static_cast<int>(sizeof path) || !exists(path)) continue;
    char part[3] = {entries_[i].language[0], entries_[i].language[1], '\0'};
    language_ = part;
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

void AcceptLanguage::translate(std::string& page) {
  MessageFile files[kMaxEntries + 1];
  int loaded = 0;
  char path[kPathSize];
  for (int i = 0; i < count_; i++) {
    char name[8];
    entryName(i, name);
    int n = snprintf(path, sizeof path, "%s/messages_%s", config.configDir, name);
    if (n > 0 && n < static_cast<int>(sizeof path) && readFileText(path, files[loaded].text)) loaded++;
  }
  snprintf(path, sizeof path, "%s/messages", config.configDir);
  if (readFileText(path, files[loaded].text)) loaded++;
  for (int f = 0; f < loaded; f++) files[f].index();

  const size_t openLength = strlen(kOpenTag);
  const size_t closeLength = strlen(kCloseTag);
  // One pass builds the translated page. A value that itself holds a tag
  // is put back in front of the rest, so that it is translated as well.
  std::string out;
  out.reserve(page.size() + page.size() / 4);
  size_t pos = 0;
  for (int tags = 0; tags < kMaxTags; tags++) {
    size_t begin = page.find(kOpenTag, pos);
    if (begin == std::string::npos) break;
    out.append(page, pos, begin - pos);
    size_t keyStart = begin + openLength;
    size_t end = page.find(kCloseTag, keyStart);
    pos = keyStart;
    if (end == std::string::npos) break;
    std::string key = page.substr(keyStart, end - keyStart);
    pos = end + closeLength;
    std::string value;
    bool found = false;
    for (int f = 0; f < loaded && !found; f++) found = files[f].lookUp(key, value);
    if (!found) {
      out += key;
    } else if (value.find(kOpenTag) == std::string::npos) {
      out += value;
    } else {
      putBack(page, pos, value);
    }
  }
  out.append(page, pos, std::string::npos);
  page.swap(out);
}

}  // namespace vel
