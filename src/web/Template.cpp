#include "web/Template.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "core/Log.h"
#include "core/StringBuffer.h"
#include "core/Version.h"
#include "web/AcceptLanguage.h"
#include "web/ContentCache.h"
#include "web/HTTPRequest.h"
#include "web/Status.h"

namespace vel {

const char* const kAuthorName = "the Velserver developers";
const char* const kAuthorHome = "https://velserver.example.org/";
const char* const kProjectHome = "https://velserver.example.org/";

namespace {

// The position of `pattern` in `page` from `from`, or npos. memmem is
// much faster than a search for the first character followed by a
// compare when the first character is as common as "<" in a page.
size_t findIn(const std::string& page, const char* pattern, size_t patternLength, size_t from) {
  // Also keeps the unsigned subtraction below from wrapping when the search starts beyond the end.
  if (from >= page.size()) return std::string::npos;
  const void* found = memmem(page.data() + from, page.size() - from, pattern, patternLength);
  return found == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(found) - page.data());
}

bool contains(const std::string& page, const char* pattern) {
  return findIn(page, pattern, strlen(pattern), 0) != std::string::npos;
}

std::string escaped(const char* text) {
  std::unique_ptr<String> html(escapeHTML(text));
  return html->c_str();
}

// Where a text of the page comes from; it decides which template words
// are replaced in it, as the order of the template steps does: the page
// file gets every step; the head part, spliced in at step 2, every step
// after it (no @CONFIGDIR@), and so on down to translations (step 14:
// only further tags and the date and time) and the keys found in no
// message file (only the date and time).
enum Kind : unsigned {
  kPage,           // the page file
  kGeneratedPage,  // a generated page (about): the page without @NAME@ words
  kHead,
  kHeader,
  kFooter,
  kGenerated,  // a generated section put in at a marker of the page
  kValue,      // a translation
  kKey,        // a key that no message file has
  kTagsOnly,   // translation alone (translate): tags, nothing else
  kKinds
};

constexpr unsigned bit(Kind kind) { return 1u << kind; }
constexpr unsigned kFiles = bit(kPage) | bit(kHead) | bit(kHeader) | bit(kFooter);
constexpr unsigned kPages = bit(kPage) | bit(kGeneratedPage);
constexpr unsigned kDated = kFiles | bit(kGeneratedPage) | bit(kGenerated) | bit(kValue) | bit(kKey);
constexpr unsigned kTagged = (kDated & ~bit(kKey)) | bit(kTagsOnly);

enum Action {
  kConfigDir,
  kAuthor,
  kAuthorHome,
  kLogo,
  kLanguage,
  kCountry,
  kLocales,
  kServer,
  kPort,
  kProduct,
  kProjectHome,
  kBuffersExisting,
  kBuffersCreated,
  kVersion,
  kHeadTag,
  kBodyTag,
  kBodyEnd,
  kTag,
  kYear,
  kMonth,
  kDay,
  kTime,
  kInsertion
};

struct Word {
  const char* text;
  size_t length;
  unsigned kinds;
  Action action;
};

#define WORD(text, kinds, action) \
  { text, sizeof(text) - 1, kinds, action }

// Every template word, by the step that replaces it.
constexpr Word kWords[] = {
    WORD("@CONFIGDIR@", bit(kPage), kConfigDir),
    WORD("<head>", kPages | bit(kHead), kHeadTag),
    WORD("<body>", kPages | bit(kHead), kBodyTag),
    WORD("</body>", kPages | bit(kHead) | bit(kHeader), kBodyEnd),
    WORD("@AUTHOR@", kFiles, kAuthor),
    WORD("@AUTHORHOME@", kFiles, kAuthorHome),
    WORD("<!-- logo -->", kFiles | bit(kGeneratedPage), kLogo),
    WORD("@LANGUAGE@", kFiles, kLanguage),
    WORD("@COUNTRY@", kFiles, kCountry),
    WORD("@LOCALES@", kFiles, kLocales),
    WORD("@SERVER@", kFiles, kServer),
    WORD("@PORT@", kFiles, kPort),
    WORD("@PRODUCT@", kFiles, kProduct),
    WORD("@PROJECTHOME@", kFiles, kProjectHome),
    WORD("<!-- StringBufferExisting -->", kFiles | bit(kGeneratedPage), kBuffersExisting),
    WORD("<!-- StringBufferNo -->", kFiles | bit(kGeneratedPage), kBuffersCreated),
    WORD("@VERSION@", kFiles, kVersion),
    WORD("<i18n>", kTagged, kTag),
    WORD("<yyyy/>", kDated, kYear),
    WORD("<mm/>", kDated, kMonth),
    WORD("<dd/>", kDated, kDay),
    WORD("<time/>", kDated, kTime),
};

#undef WORD

constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// The words by their second character, each list in the order of kWords:
// most "<" of a page open an HTML tag, and its second character leaves
// at most a few words to compare.
struct WordsBySecond {
  static constexpr int kMaxPerCharacter = 4;
  unsigned char count[256] = {};
  unsigned char word[256][kMaxPerCharacter] = {};
};

constexpr WordsBySecond indexWords() {
  WordsBySecond index;
  for (size_t i = 0; i < kWordCount; i++) {
    unsigned char second = static_cast<unsigned char>(kWords[i].text[1]);
    index.word[second][index.count[second]++] = static_cast<unsigned char>(i);
  }
  return index;
}

constexpr bool fitsIndex() {
  unsigned char count[256] = {};
  for (size_t i = 0; i < kWordCount; i++) {
    if (++count[static_cast<unsigned char>(kWords[i].text[1])] > WordsBySecond::kMaxPerCharacter) return false;
  }
  return true;
}

static_assert(fitsIndex(), "too many template words share a second character");

constexpr WordsBySecond kWordsBySecond = indexWords();

const char kCloseTag[] = "</i18n>";

// Whether `text` holds nothing that filling would change (no word starts
// in it, no Latin-1 byte to convert).
bool plainText(const std::string& text) { return text.find_first_of("<@\xF6") == std::string::npos; }

// The value a counter, the date or the time has now; `local` is the
// time of the page.
std::string changingValue(Action action, const struct tm& local) {
  char text[32];
  switch (action) {
    case kBuffersExisting:
      return std::to_string(StringBuffer::existing());
    case kBuffersCreated:
      return std::to_string(StringBuffer::created());
    case kYear:
      snprintf(text, sizeof text, "%04d", local.tm_year + 1900);
      break;
    case kMonth:
      snprintf(text, sizeof text, "%02d", local.tm_mon + 1);
      break;
    case kDay:
      snprintf(text, sizeof text, "%02d", local.tm_mday);
      break;
    default:
      snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
      break;
  }
  return text;
}

// Stands for a position of the next "<" or "@" not looked up yet.
constexpr size_t kUnknown = std::string::npos - 1;

// One fill of one page. The text still to be read is `stream_` from
// `pos_`; a text that is itself to be filled (a shared part, a
// translation, a generated section) is put back in front of the rest and
// read next, so words are replaced in page order and a tag may run on
// from a translation into the page, as when the steps ran one after the
// other over the whole page. Everything else goes straight to `out_` and
// is not read again. Each text put back remembers its kind until the
// reading position has passed it (measured from the end of the stream,
// which does not move when text is put back in front).
class Filler {
 public:
  Filler(HTTPRequest* request, AcceptLanguage& languages, int interval)
      : request_(request), languages_(languages), interval_(interval) {}

  std::string run(const std::string& text, Kind kind);

  std::shared_ptr<const CachedFile> head, header, footer;
  const std::vector<PageInsertion>* insertions = nullptr;
  bool hasLanguage = false;
  bool dayKnown = false;
  bool utf8 = false;

  // What the last run wrote that another run of the same texts may write
  // differently (counters, date and time, the insertions that change
  // every time), by where it stands in the result, in order.
  struct Slot {
    size_t at;
    size_t length;
    Action action;
    int insertion;  // index of the insertion for kInsertion
  };
  // What the last run wrote for a word whose value comes from the
  // settings, the request or the files beside the page.
  struct Check {
    Action action;
    std::string value;
  };
  const std::vector<Slot>& slots() const { return slots_; }
  const std::vector<Check>& checks() const { return checks_; }
  bool usedMessages() const { return usedMessages_; }
  // False when the run wrote a changing value that it also filled in.
  bool repeatable() const { return repeatable_; }

  // The value of a word that comes from the settings, the request or the
  // files beside the page (the Check actions).
  std::string checkedValue(Action action);

 private:
  struct Region {
    size_t fromEnd;
    Kind kind;
  };
  struct Pending {
    size_t at;
    Action action;
  };

  Kind kindHere();
  size_t nextSpecial();
  size_t nextOf(char c, size_t known) const;
  size_t afterPutBack(char c, size_t known, size_t textEnd, size_t shift) const;
  bool replaceWord();
  bool replaceInsertion();
  void act(Action action);
  void writeChanging(Action action);
  void putBack(const std::string& text, Kind kind);
  void translateTag();
  void splice(const std::shared_ptr<const CachedFile>& part, Kind kind, const char* literal);
  void headTag();
  void dated(Action action);
  void finish();
  const struct tm& now();

  HTTPRequest* request_;
  AcceptLanguage& languages_;
  int interval_;
  std::string stream_;
  size_t pos_ = 0;
  std::string out_;
  std::vector<Region> regions_;
  // Where the next "<" and "@" at or after pos_ stand (npos: none up to
  // the end); kUnknown or a position before pos_ is looked up again.
  size_t nextLess_ = kUnknown;
  size_t nextAt_ = kUnknown;
  int tags_ = 0;
  bool translating_ = true;
  bool dayReplaced_ = false;
  // The kind of text the word being replaced stands in: taken before the
  // reading position passes the word, which may end its region.
  Kind wordKind_ = kPage;
  std::vector<Pending> pending_;
  // The characters that follow the first one of some insertion marker.
  bool markerSecond_[256] = {};
  bool haveTime_ = false;
  struct tm local_ = {};
  std::vector<Slot> slots_;
  std::vector<Check> checks_;
  bool usedMessages_ = false;
  bool repeatable_ = true;
};

Kind Filler::kindHere() {
  size_t left = stream_.size() - pos_;
  while (regions_.size() > 1 && left <= regions_.back().fromEnd) regions_.pop_back();
  return regions_.back().kind;
}

// The first `c` from pos_, or npos; `known` when it still tells.
size_t Filler::nextOf(char c, size_t known) const {
  if (known != kUnknown && (known == std::string::npos || known >= pos_)) return known;
  const void* p = memchr(stream_.data() + pos_, c, stream_.size() - pos_);
  return p == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(p) - stream_.data());
}

// The position of the next "<" or "@" from pos_ (or the end); both are
// looked up again only once passed.
size_t Filler::nextSpecial() {
  nextLess_ = nextOf('<', nextLess_);
  nextAt_ = nextOf('@', nextAt_);
  size_t next = std::min(nextLess_, nextAt_);
  return next == std::string::npos ? stream_.size() : next;
}

// The next `c` once text was put back in front of the rest, which now
// starts at `textEnd` and was moved there by `shift`: only the text put
// back is searched when `known` still told about the rest.
size_t Filler::afterPutBack(char c, size_t known, size_t textEnd, size_t shift) const {
  bool toldRest = known != kUnknown && (known == std::string::npos || known + shift >= textEnd);
  if (!toldRest) return kUnknown;
  const void* p = memchr(stream_.data() + pos_, c, textEnd - pos_);
  if (p != nullptr) return static_cast<size_t>(static_cast<const char*>(p) - stream_.data());
  return known == std::string::npos ? known : known + shift;
}

void Filler::putBack(const std::string& text, Kind kind) {
  if (text.empty()) return;
  size_t shift = 0;
  if (text.size() > pos_) {
    // Room in front for this text and as much again, so that the next
    // ones need no copy of the rest.
    size_t rest = stream_.size() - pos_;
    size_t room = 2 * text.size() + rest;
    std::string moved;
    moved.reserve(room + rest);
    moved.append(room, '\0');
    moved.append(stream_, pos_, std::string::npos);
    stream_.swap(moved);
    shift = room - pos_;
    pos_ = room;
  }
  regions_.push_back({stream_.size() - pos_, kind});
  size_t textEnd = pos_;
  pos_ -= text.size();
  stream_.replace(pos_, text.size(), text);
  nextLess_ = afterPutBack('<', nextLess_, textEnd, shift);
  nextAt_ = afterPutBack('@', nextAt_, textEnd, shift);
}

std::string Filler::run(const std::string& text, Kind kind) {
  stream_ = text;
  pos_ = 0;
  out_.clear();
  out_.reserve(text.size() * 2);
  regions_.assign(1, Region{0, kind});
  nextLess_ = nextAt_ = kUnknown;
  slots_.clear();
  checks_.clear();
  usedMessages_ = false;
  repeatable_ = true;
  if (insertions != nullptr) {
    for (const PageInsertion& insertion : *insertions) {
      markerSecond_[static_cast<unsigned char>(insertion.marker[1])] = true;
    }
  }
  while (pos_ < stream_.size()) {
    size_t next = nextSpecial();
    out_.append(stream_, pos_, next - pos_);
    pos_ = next;
    if (pos_ >= stream_.size()) break;
    // A "<" or "@" followed by a character that follows it in no word or
    // marker is plain text.
    unsigned char second = pos_ + 1 < stream_.size() ? static_cast<unsigned char>(stream_[pos_ + 1]) : 0;
    bool candidate = pos_ + 1 < stream_.size() && (kWordsBySecond.count[second] > 0 || markerSecond_[second]);
    if (!candidate || (!replaceInsertion() && !replaceWord())) out_ += stream_[pos_++];
  }
  finish();
  return std::move(out_);
}

bool Filler::replaceInsertion() {
  if (insertions == nullptr || kindHere() != kPage) return false;
  for (const PageInsertion& insertion : *insertions) {
    if (stream_[pos_] != insertion.marker[0] || pos_ + 1 >= stream_.size() ||
        stream_[pos_ + 1] != insertion.marker[1]) {
      continue;
    }
    size_t length = strlen(insertion.marker);
    if (stream_.compare(pos_, length, insertion.marker) == 0) {
      pos_ += length;
      if (insertion.changesEveryTime && plainText(insertion.text)) {
        // Nothing in it to fill: it goes out as it is.
        slots_.push_back({out_.size(), insertion.text.size(), kInsertion,
                          static_cast<int>(&insertion - insertions->data())});
        out_ += insertion.text;
      } else {
        if (insertion.changesEveryTime) repeatable_ = false;
        putBack(insertion.text, kGenerated);
      }
      return true;
    }
  }
  return false;
}

bool Filler::replaceWord() {
  wordKind_ = kindHere();
  unsigned here = bit(wordKind_);
  // Every word has two characters or more; the second tells most apart.
  unsigned char second = pos_ + 1 < stream_.size() ? static_cast<unsigned char>(stream_[pos_ + 1]) : 0;
  for (int i = 0; i < kWordsBySecond.count[second]; i++) {
    const Word& word = kWords[kWordsBySecond.word[second][i]];
    if (word.text[0] != stream_[pos_] || (word.kinds & here) == 0 ||
        stream_.compare(pos_, word.length, word.text) != 0) {
      continue;
    }
    pos_ += word.length;
    act(word.action);
    return true;
  }
  return false;
}

std::string Filler::checkedValue(Action action) {
  switch (action) {
    case kConfigDir:
      return status.config().configDir;
    case kLogo:
      if (status.config().logoURL != nullptr && status.config().logoURL[0] != '\0') {
        return "<img align=\"right\" src=\"" + escaped(status.config().logoURL) + "\" alt=\"\">";
      }
      return "<!-- logo -->";
    case kLanguage:
      return languages_.language().c_str();
    case kCountry:
      if (!hasLanguage) return "@COUNTRY@";
      languages_.language();
      return languages_.country().c_str();
    case kLocales: {
      std::string list;
      for (int i = 0; i < languages_.count(); i++) {
        char name[8];
        languages_.entryName(i, name);
        if (i > 0) list += ", ";
        list += name;
      }
      return list;
    }
    case kServer:
      if (request_ != nullptr && request_->host.length() > 0) return escaped(request_->host.c_str());
      return "@SERVER@";
    default:  // kPort
      return std::to_string(status.config().getActiveInt("portNo"));
  }
}

void Filler::act(Action action) {
  switch (action) {
    case kConfigDir:
    case kLogo:
    case kLanguage:
    case kCountry:
    case kLocales:
    case kServer:
    case kPort:
      checks_.push_back({action, checkedValue(action)});
      out_ += checks_.back().value;
      break;
    case kAuthor:
      out_ += kAuthorName;
      break;
    case kAuthorHome:
      out_ += kAuthorHome;
      break;
    case kProduct:
      out_ += kProgramName;
      break;
    case kProjectHome:
      out_ += kProjectHome;
      break;
    case kBuffersExisting:
    case kBuffersCreated:
      writeChanging(action);
      break;
    case kVersion:
      out_ += kProgramVersion;
      break;
    case kHeadTag:
      headTag();
      break;
    case kBodyTag:
      splice(header, kHeader, "<body>");
      break;
    case kBodyEnd:
      splice(footer, kFooter, "</body>");
      break;
    case kTag:
      translateTag();
      break;
    default:
      dated(action);
      break;
  }
}

// A counter, the date or the time as it is now, kept as a slot.
void Filler::writeChanging(Action action) {
  static const struct tm kNoTime = {};
  bool counter = action == kBuffersExisting || action == kBuffersCreated;
  std::string value = changingValue(action, counter ? kNoTime : now());
  slots_.push_back({out_.size(), value.size(), action, -1});
  out_ += value;
}

void Filler::splice(const std::shared_ptr<const CachedFile>& part, Kind kind, const char* literal) {
  if (part != nullptr && !part->text.empty()) {
    putBack(part->text, kind);
  } else {
    out_ += literal;
  }
}

// The page's "<head>" becomes the head part; the head part's own (or the
// page's, when there is no head part) gets the refresh line behind it.
void Filler::headTag() {
  if (wordKind_ != kHead && head != nullptr && !head->text.empty()) {
    putBack(head->text, kHead);
    return;
  }
  out_ += "<head>";
  if (interval_ <= 0) return;
  std::string seconds = std::to_string(interval_);
  out_ += "\n<meta http-equiv=\"Refresh\" content=\"" + seconds + "; url=http://";
  act(kServer);
  out_ += ":";
  act(kPort);
  out_ += "/status.html?interval=" + seconds + "\">";
}

// "<i18n>key</i18n>": the key's value from the first message file that
// has it, read next (its own tags are translated too); a key found
// nowhere stays as text. At most kMaxTags tags; an opening tag without a
// closing one is dropped and ends the translation.
void Filler::translateTag() {
  if (!translating_ || tags_ >= AcceptLanguage::kMaxTags) {
    out_ += "<i18n>";
    return;
  }
  tags_++;
  size_t end = stream_.find(kCloseTag, pos_);
  if (end == std::string::npos) {
    translating_ = false;
    return;
  }
  std::string key = stream_.substr(pos_, end - pos_);
  pos_ = end + strlen(kCloseTag);
  bool tagsOnly = regions_.front().kind == kTagsOnly;
  std::string value;
  usedMessages_ = true;
  for (const std::shared_ptr<const CachedFile>& file : languages_.messageFiles()) {
    if (!file->lookUp(key, value)) continue;
    if (!utf8 && contains(value, "utf-8")) utf8 = true;
    putBack(value, tagsOnly ? kTagsOnly : kValue);
    return;
  }
  if (tagsOnly) {
    out_ += key;
  } else {
    putBack(key, kKey);
  }
}

const struct tm& Filler::now() {
  if (!haveTime_) {
    time_t seconds = time(nullptr);
    localtime_r(&seconds, &local_);
    haveTime_ = true;
  }
  return local_;
}

void Filler::dated(Action action) {
  now();  // the page's time is the time of its first date or time word
  if ((action == kYear || action == kMonth) && !dayKnown) {
    // Replaced only once a "<dd/>" is found as well (step 15).
    pending_.push_back({out_.size(), action});
    out_ += action == kYear ? "<yyyy/>" : "<mm/>";
    return;
  }
  if (action == kDay) dayReplaced_ = true;
  writeChanging(action);
}

// The years and months left for a "<dd/>" that came later, and the
// Latin-1 o with diaeresis of a UTF-8 page (step 17, on every byte).
void Filler::finish() {
  if (dayReplaced_ && !pending_.empty()) {
    std::string done;
    done.reserve(out_.size());
    std::vector<Slot> slots;
    size_t from = 0;
    size_t next = 0;  // the next slot of slots_ not yet moved to `done`
    auto moveSlotsBefore = [&](size_t end) {
      for (; next < slots_.size() && slots_[next].at < end; next++) {
        slots.push_back(slots_[next]);
        slots.back().at += done.size() - from;
      }
    };
    for (const Pending& p : pending_) {
      moveSlotsBefore(p.at);
      done.append(out_, from, p.at - from);
      std::string value = changingValue(p.action, now());
      slots.push_back({done.size(), value.size(), p.action, -1});
      done += value;
      from = p.at + (p.action == kYear ? strlen("<yyyy/>") : strlen("<mm/>"));
    }
    moveSlotsBefore(std::string::npos);
    done.append(out_, from, std::string::npos);
    out_.swap(done);
    slots_.swap(slots);
  }
  if (utf8 && memchr(out_.data(), '\xF6', out_.size()) != nullptr) {
    // Each byte before a slot moves it on by one.
    for (Slot& slot : slots_) slot.at += std::count(out_.begin(), out_.begin() + slot.at, '\xF6');
    replaceAll(out_, "\xF6", "\xC3\xB6");
  }
}

// A shared part in the request's language, read when the page calls for
// it. Throws "Cannot open " + path.
std::shared_ptr<const CachedFile> sharedPart(HTTPRequest& request, const char* name) {
  std::unique_ptr<String> path(contentPath(name));
  return request.languages.loadLocalizedFile(path->c_str());
}

}  // namespace

String* contentPath(const char* name) {
  String* path = new String(status.config().configDir);
  *path + "/" + name;
  return path;
}

// Works by copying the stretches between matches. For page "a@X@b@X@c", pattern "@X@" and
// replacement "12", the first match at 1 makes the result "a12" with done at 4, the second at 5
// makes it "a12b12", and the tail gives "a12b12c" with a count of 2.
int replaceAll(std::string& page, const char* pattern, const std::string& replacement) {
  bool tracing = logger.wantsDebug("HTTPServer");
  if (tracing) logger.debug("HTTPServer", "replace %d", static_cast<int>(page.size()));
  size_t patternLength = strlen(pattern);
  // An empty pattern would match at every position without moving done forward, and the loop would
  // never end.
  if (patternLength == 0) return 0;
  size_t at = findIn(page, pattern, patternLength, 0);
  if (at == std::string::npos) return 0;
  // The page is built anew in one pass; the text after each replacement
  // is searched, the replacement never.
  std::string result;
  // Room for four replacements is only an estimate; the string grows when there are more.
  result.reserve(page.size() + replacement.size() * 4);
  size_t done = 0;
  int count = 0;
  while (at != std::string::npos) {
    result.append(page, done, at - done);
    result += replacement;
    done = at + patternLength;
    count++;
    if (tracing) {
      // The size traced is that of the page with the replacements made so far: the result plus the
      // part not yet copied.
      logger.debug("HTTPServer", "replace2 %d", static_cast<int>(result.size() + page.size() - done));
    }
    at = findIn(page, pattern, patternLength, done);
  }
  result.append(page, done, std::string::npos);
  page.swap(result);
  return count;
}

int replaceAll(StringBuffer& page, const char* pattern, const char* replacement) {
  std::string bytes = bytesOf(page);
  int count = replaceAll(bytes, pattern, std::string(replacement));
  // The buffer is rebuilt only when something was replaced.
  if (count > 0) page = bufferOf(bytes);
  return count;
}

int replaceAll(StringBuffer& page, const char* pattern, String& replacement) {
  return replaceAll(page, pattern, replacement.c_str());
}

String* zeroPad(int number, int width) {
  char digits[32];
  snprintf(digits, sizeof digits, "%d", number);
  String* text = new String();
  // 7 with width 2 becomes "07"; 123 with width 2 stays "123", as nothing is cut off.
  for (int i = static_cast<int>(strlen(digits)); i < width; i++) *text + "0";
  *text + digits;
  return text;
}

String* escapeHTML(const char* text) {
  String* escaped = new String();
  // One pass over the source text, so the ampersands of the inserted references are not escaped
  // again. The text must not be null.
  for (const char* p = text; *p != '\0'; p++) {
    switch (*p) {
      case '&': *escaped + "&amp;"; break;
      case '<': *escaped + "&lt;"; break;
      case '>': *escaped + "&gt;"; break;
      case '"': *escaped + "&quot;"; break;
      case '\'': *escaped + "&#39;"; break;
      default: *escaped + *p;
    }
  }
  return escaped;
}

PageText pageTextOf(const std::string& text, bool generated) {
  return PageText{&text,
                  contains(text, "<head>"),
                  contains(text, "<body>"),
                  contains(text, "@LANGUAGE@"),
                  contains(text, "<dd/>"),
                  contains(text, "utf-8"),
                  generated};
}

namespace {

// Reads the shared parts the page calls for into `filler`, in the order
// of the steps, each only when the page calls for it (so a missing part
// fails only such a page), and sets the flags they and the page give.
void prepare(Filler& filler, const PageText& page, HTTPRequest& request) {
  bool hasBody = page.hasBody;
  bool hasLanguage = page.hasLanguage && !page.generated;
  bool hasDay = page.hasDay;
  bool utf8 = page.hasUtf8;
  if (page.hasHead) {
    filler.head = sharedPart(request, "head");
    if (!filler.head->text.empty()) {
      hasBody = hasBody || filler.head->hasBody;
      hasLanguage = hasLanguage || filler.head->hasLanguage;
      hasDay = hasDay || filler.head->hasDay;
      utf8 = utf8 || filler.head->hasUtf8;
    }
  }
  if (hasBody) {
    filler.header = sharedPart(request, "header");
    filler.footer = sharedPart(request, "footer");
    for (const std::shared_ptr<const CachedFile>& part : {filler.header, filler.footer}) {
      hasLanguage = hasLanguage || part->hasLanguage;
      hasDay = hasDay || part->hasDay;
      utf8 = utf8 || part->hasUtf8;
    }
  }
  filler.hasLanguage = hasLanguage;
  filler.dayKnown = hasDay;
  filler.utf8 = utf8;
}

// A page this thread filled, kept with all it was filled from: the same
// files (the content cache hands out a new object for a changed file),
// interval, insertions, message files and values of the checked words
// give the same page, but for its slots, which are filled anew.
class FilledPage {
 public:
  FilledPage(const std::shared_ptr<const CachedFile>& file, const Filler& filler, int interval,
             const std::vector<PageInsertion>& insertions, HTTPRequest& request, const std::string& page)
      : file_(file), head_(filler.head), header_(filler.header), footer_(filler.footer), interval_(interval),
        checks_(filler.checks()), slots_(filler.slots()), usedMessages_(filler.usedMessages()) {
    for (const PageInsertion& insertion : insertions) {
      insertions_.push_back({insertion.marker, insertion.changesEveryTime ? "" : insertion.text,
                             insertion.changesEveryTime});
    }
    if (usedMessages_) messages_ = request.languages.messageFiles();
    size_t from = 0;
    for (const Filler::Slot& slot : slots_) {
      runs_.push_back(page.substr(from, slot.at - from));
      from = slot.at + slot.length;
    }
    runs_.push_back(page.substr(from));
  }

  // Whether this page is what `filler` (prepared for `file`) would fill.
  bool fits(const std::shared_ptr<const CachedFile>& file, Filler& filler, int interval,
            const std::vector<PageInsertion>& insertions, HTTPRequest& request) const {
    if (file != file_ || filler.head != head_ || filler.header != header_ || filler.footer != footer_ ||
        interval != interval_ || !sameInsertions(insertions)) {
      return false;
    }
    if (usedMessages_ && request.languages.messageFiles() != messages_) return false;
    for (const Filler::Check& check : checks_) {
      if (filler.checkedValue(check.action) != check.value) return false;
    }
    return true;
  }

  // The page with its slots filled now.
  std::string assemble(const std::vector<PageInsertion>& insertions) const {
    time_t seconds = time(nullptr);
    struct tm local;
    localtime_r(&seconds, &local);
    std::string page;
    page.reserve(runs_.size() * 16 + file_->text.size() * 2);
    for (size_t i = 0; i < slots_.size(); i++) {
      page += runs_[i];
      const Filler::Slot& slot = slots_[i];
      if (slot.action == kInsertion) {
        page += insertions[static_cast<size_t>(slot.insertion)].text;
      } else {
        page += changingValue(slot.action, local);
      }
    }
    page += runs_.back();
    return page;
  }

 private:
  struct Insertion {
    std::string marker;
    std::string text;
    bool changesEveryTime;
  };

  bool sameInsertions(const std::vector<PageInsertion>& insertions) const {
    if (insertions.size() != insertions_.size()) return false;
    for (size_t i = 0; i < insertions.size(); i++) {
      const Insertion& kept = insertions_[i];
      const PageInsertion& now = insertions[i];
      if (kept.changesEveryTime != now.changesEveryTime || kept.marker != now.marker) return false;
      if (!now.changesEveryTime && kept.text != now.text) return false;
      // A changing insertion that is no longer plain text would be filled.
      if (now.changesEveryTime && !plainText(now.text)) return false;
    }
    return true;
  }

  std::shared_ptr<const CachedFile> file_, head_, header_, footer_;
  int interval_;
  std::vector<Insertion> insertions_;
  std::vector<Filler::Check> checks_;
  std::vector<Filler::Slot> slots_;
  bool usedMessages_;
  std::vector<std::shared_ptr<const CachedFile>> messages_;
  std::vector<std::string> runs_;  // the text before each slot, and after the last
};

// The pages this thread filled last, newest last.
std::vector<FilledPage>& filledPages() {
  thread_local std::vector<FilledPage> pages;
  return pages;
}

constexpr size_t kFilledPagesKept = 4;

}  // namespace

std::string fillPage(const PageText& page, HTTPRequest& request, int interval,
                     const std::vector<PageInsertion>& insertions) {
  Filler filler(&request, request.languages, interval);
  filler.insertions = &insertions;
  prepare(filler, page, request);
  return filler.run(*page.text, page.generated ? kGeneratedPage : kPage);
}

std::string fillCachedPage(const std::shared_ptr<const CachedFile>& file, HTTPRequest& request, int interval,
                           const std::vector<PageInsertion>& insertions) {
  PageText page{&file->text, file->hasHead, file->hasBody, file->hasLanguage, file->hasDay, file->hasUtf8, false};
  Filler filler(&request, request.languages, interval);
  filler.insertions = &insertions;
  prepare(filler, page, request);
  // Filling writes debug lines that a kept page would not.
  if (logger.wantsDebug("HTTPServer")) return filler.run(file->text, kPage);
  std::vector<FilledPage>& kept = filledPages();
  for (const FilledPage& filled : kept) {
    if (filled.fits(file, filler, interval, insertions, request)) return filled.assemble(insertions);
  }
  std::string result = filler.run(file->text, kPage);
  if (filler.repeatable()) {
    if (kept.size() >= kFilledPagesKept) kept.erase(kept.begin());
    kept.emplace_back(file, filler, interval, insertions, request, result);
  }
  return result;
}

void fillTemplate(std::string& page, HTTPRequest& request, int interval) {
  std::string text;
  text.swap(page);
  page = fillPage(pageTextOf(text, false), request, interval, {});
}

void translateTags(std::string& page, AcceptLanguage& languages) {
  Filler filler(nullptr, languages, 0);
  page = filler.run(page, kTagsOnly);
}

void fillTemplate(StringBuffer& page, HTTPRequest& request, int interval) {
  std::string bytes = bytesOf(page);
  fillTemplate(bytes, request, interval);
  // Assigned only after every step has succeeded; when one throws, the caller's buffer keeps its
  // old content.
  page = bufferOf(bytes);
}

}  // namespace vel
