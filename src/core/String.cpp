/*
 * Implements a changeable text held in a StringBuffer, with a C text made on demand and cached
 * until the text changes. A + on the shared empty starts a temporary heap String that further +
 * calls extend, while a + on another String changes that String itself. The copy constructor and =
 * consume a temporary: takeOver swaps the contents and deletes the source. Only the cache is
 * handed over atomically; nothing here locks the buffer against a concurrent change.
 */
#include "core/String.h"

#include <cstring>
#include <strings.h>

#include "core/Log.h"

namespace vel {

// Constructed first of all process-wide objects: the configuration and the
// log build texts in their constructors.
__attribute__((init_priority(101))) String String::empty;

String::String()
    : buffer_(new StringBuffer(0)), textCopy_(nullptr), temporary_(false), valid_(kValid) {}

String::String(const char* text)
    : buffer_(new StringBuffer(text != nullptr ? text : "<null>")),
      textCopy_(nullptr),
      temporary_(false),
      valid_(kValid) {}

String::String(const String& other)
    : buffer_(nullptr), textCopy_(nullptr), temporary_(false), valid_(kValid) {
  if (other.temporary_) {
    // A chain handed to a constructor is consumed, never leaked.
    takeOver(const_cast<String*>(&other));
  } else {
    buffer_ = new StringBuffer(other.buffer_ ? *other.buffer_ : StringBuffer(0));
  }
}

String::String(String* heap)
    : buffer_(nullptr), textCopy_(nullptr), temporary_(false), valid_(kValid) {
  takeOver(heap);
}

String::String(const StringBuffer& buffer)
    : buffer_(new StringBuffer(buffer)), textCopy_(nullptr), temporary_(false), valid_(kValid) {}

String::String(StringBuffer* adopt)
    : buffer_(adopt), textCopy_(nullptr), temporary_(false), valid_(kValid) {}

String::~String() {
  if (valid_ != kValid) {
    logger.log(1, "tried to free invalid String");
    return;
  }
  delete buffer_;
  buffer_ = nullptr;
  releaseCopy();
  valid_ = 0;
}

// Swaps rather than copies: this String gets the buffer and cached text of `heap`, and `heap` gets
// the old ones, so deleting it frees them. `heap` must therefore come from new and is gone
// afterwards. Null keeps an existing text and only fills in a missing buffer.
void String::takeOver(String* heap) {
  if (heap == nullptr) {
    if (buffer_ == nullptr) buffer_ = new StringBuffer(0);
    return;
  }
  StringBuffer* oldBuffer = buffer_;
  char* oldCopy = textCopy_.exchange(heap->textCopy_.load());
  buffer_ = heap->buffer_ ? heap->buffer_ : new StringBuffer(0);
  heap->buffer_ = oldBuffer;
  heap->textCopy_ = oldCopy;
  delete heap;
}

void String::releaseCopy() { delete[] textCopy_.exchange(nullptr); }

String& String::operator=(const String& other) {
  if (&other == this) return *this;
  // A temporary is deleted by this call, so the caller must not touch `other` afterwards.
  if (other.temporary_) return operator=(const_cast<String*>(&other));
  if (logger.wantsDebug("String")) {
    logger.debug("String", "%lx::operator=(%s)", reinterpret_cast<unsigned long>(this),
                 const_cast<String&>(other).c_str());
  }
  assignQuietly(other);
  if (logger.wantsDebug("String")) {
    logger.debug("String", "duplicated String %lx", reinterpret_cast<unsigned long>(&other));
  }
  return *this;
}

void String::assignQuietly(const String& other) {
  if (&other == this) return;
  releaseCopy();
  StringBuffer* copy = new StringBuffer(other.buffer_ ? *other.buffer_ : StringBuffer(0));
  delete buffer_;
  buffer_ = copy;
}

String& String::operator=(String* heap) {
  if (heap == this || heap == nullptr) return *this;
  takeOver(heap);
  return *this;
}

String& String::operator=(const char* text) { return operator=(new String(text)); }

// The String that `+` appends to. Its text copy is dropped only after the
// append (see appended), since the appended text may be that very copy.
String& String::target() {
  // The comparison is by address, not by content: another String that happens to hold "" is
  // appended to in place. String::empty + "a" + 5 makes one new object here for "a"; the second +
  // gets that same object back and turns it into "a5".
  if (this == &empty) {
    String* fresh = new String();
    fresh->temporary_ = true;
    return *fresh;
  }
  return *this;
}

String& String::appended(String& t) {
  t.releaseCopy();
  return t;
}

String& String::operator+(const char* text) {
  String& t = target();
  t.buffer_->insert(t.buffer_->length(), text != nullptr ? text : "<null>");
  return appended(t);
}

String& String::operator+(char ch) {
  String& t = target();
  // A NUL that starts a chain on empty adds nothing; on another String it goes into the buffer as
  // a character.
  if (ch != '\0' || &t == this) t.buffer_->insert(t.buffer_->length(), ch);
  return appended(t);
}

String& String::operator+(int number) {
  String& t = target();
  t.buffer_->insert(t.buffer_->length(), number);
  return appended(t);
}

String& String::operator+(const String& other) {
  String& t = target();
  if (other.buffer_ != nullptr) t.buffer_->appendCells(*other.buffer_);
  return appended(t);
}

int String::charAt(int i) const {
  // An empty buffer answers for a missing one, so both give the same result for an index.
  if (buffer_ == nullptr) return StringBuffer(0).charAt(i);
  return buffer_->charAt(i);
}

int String::indexOf(const char* text) const { return indexOf(text, 0); }
int String::indexOf(const char* text, int from) const {
  return buffer_ ? buffer_->indexOf(text, from) : -1;
}
int String::lastIndexOf(const char* text) const { return buffer_ ? buffer_->lastIndexOf(text) : -1; }
bool String::startsWith(const char* text) const { return buffer_ && buffer_->startsWith(text); }
bool String::endsWith(const char* text) const { return buffer_ && buffer_->endsWith(text); }
bool String::equals(const char* text) const { return buffer_ && buffer_->equals(text); }
bool String::equals(const String& other) const {
  return buffer_ && other.buffer_ && buffer_->equals(*other.buffer_);
}
bool String::equalsIgnoreCase(const char* text) const {
  return buffer_ && buffer_->equalsIgnoreCase(text);
}
// Not const, because c_str() may create the cached text.
int String::compareToIgnoreCase(const char* text) { return strcasecmp(c_str(), text); }

String* String::substring(int begin, int end) const {
  StringBuffer empty(0);
  const StringBuffer& source = buffer_ ? *buffer_ : empty;
  return new String(source.substring(begin, end));
}

String* String::substring(int begin) const { return substring(begin, length()); }

// The returned pointer belongs to this String and lasts until the text is next changed or the
// String is destroyed. Two threads may both find no copy and build one each; the exchange lets
// only the first publish, and on failure it puts the winner's pointer in `current`, so both return
// the same address.
const char* String::c_str() {
  char* current = textCopy_.load();
  if (current != nullptr) return current;
  int n = length();
  char* copy = new char[n + 1];
  if (buffer_ != nullptr) buffer_->copyBytes(copy);
  copy[n] = '\0';
  if (!textCopy_.compare_exchange_strong(current, copy)) {
    // Another reader published the same text first.
    delete[] copy;
    return current;
  }
  return copy;
}

String* String::valueOf(int number) {
  StringBuffer* digits = new StringBuffer(16);
  digits->insert(0, number);
  return new String(digits);
}

void String::free(String* s) {
  if (s == nullptr) return;
  // Only a temporary is deleted; a String without the flag is logged and left alive for its owner.
  if (s->temporary_) {
    delete s;
    return;
  }
  logger.log(1, String::empty + "String::free: non-tmp string:" + " <" + *s + ">");
}

bool String::instanceOf(const char* name) const {
  return strcmp(name, "String") == 0 || strcmp(name, "Object") == 0;
}

String* String::toString() const {
  // The copy has its temporary flag off, so neither free nor the copy constructor deletes it.
  return new String(buffer_ ? *buffer_ : StringBuffer(0));
}

}  // namespace vel
