// String is the program's text value. Texts are built with concatenation
// chains that start at the shared empty String:
//
//   String& t = String::empty + "Cannot open " + path + ": " + errno;
//
// The first `+` on String::empty creates one heap String marked temporary;
// every further `+` appends to that same object and returns it. Whoever
// receives a temporary releases it: the consuming operations (Log::log and
// Log::debug, the String and StringBuffer constructors that take a heap
// object, operator= from a heap String, Exception) do it themselves;
// elsewhere the holder calls String::free. A temporary handed to the copy
// constructor or copy assignment is consumed as well, so that a chain
// assigned to a named String never leaks.
//
// `substring`, `valueOf` and `toString` return heap Strings that are not
// temporary: hand them to a consuming operation or delete them.
//
// Strings are not locked; each belongs to one thread. String::empty is
// shared by all threads and never changed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Object.h"
#include "core/StringBuffer.h"

namespace vel {

class String final : public Object {
 public:
  // The shared empty text at which concatenation chains start.
  static String empty;

  String();
  // A null pointer gives the six characters "<null>".
  String(const char* text);  // NOLINT: implicit on purpose, like a literal
  String(const String& other);
  // Takes over the buffer and text copy of a heap String and deletes it.
  explicit String(String* heap);
  explicit String(const StringBuffer& buffer);
  // Adopts a heap StringBuffer as its own buffer.
  explicit String(StringBuffer* adopt);
  ~String();

  String& operator=(const String& other);
  // Exchanges contents with a heap String, then destroys and deletes it.
  String& operator=(String* heap);
  String& operator=(const char* text);

  // On String::empty: a new heap temporary holding the appended text. On
  // any other String: appends in place and returns *this.
  String& operator+(const char* text);
  String& operator+(char ch);
  String& operator+(int number);
  String& operator+(const String& other);

  int length() const { return buffer_ ? buffer_->length() : 0; }
  // Character as a signed cell; throws like StringBuffer::charAt.
  int charAt(int i) const;
  int indexOf(const char* text) const;
  int indexOf(const char* text, int from) const;
  int lastIndexOf(const char* text) const;
  bool startsWith(const char* text) const;
  bool endsWith(const char* text) const;
  bool equals(const char* text) const;
  bool equals(const String& other) const;
  bool equalsIgnoreCase(const char* text) const;
  int compareToIgnoreCase(const char* text);

  // A new heap String (not temporary) with positions begin..end-1; the
  // caller deletes it. Throws "StringBuffer::substring: ..." when out of
  // range.
  String* substring(int begin, int end) const;
  String* substring(int begin) const;

  // A NUL-terminated copy of the text, valid until this String is changed,
  // assigned or destroyed. Threads that only read a shared String (the
  // configuration's texts) may call it at the same time: the copy is built
  // once and published atomically, and every change drops it.
  const char* c_str();

  bool isTemporary() const { return temporary_; }
  // Direct access to the buffer (null only while being handed over).
  const StringBuffer* buffer() const { return buffer_; }

  // A new heap String (not temporary) with the decimal form; caller deletes.
  static String* valueOf(int number);
  // Releases a temporary; null is ignored; a non-temporary is logged at
  // level 1 and left alive.
  static void free(String* s);
  static void free(String& s) { free(&s); }

  bool instanceOf(const char* name) const override;
  // A new heap String (not temporary) with the same text; caller deletes.
  String* toString() const override;

  // Copies the text of `other` without the trace lines of operator=. Used
  // by the log, which must not log while it holds its own lock.
  void assignQuietly(const String& other);

 private:
  static constexpr uint32_t kValid = 0x56454c53;  // "VELS"

  String& target();
  static String& appended(String& t);
  void takeOver(String* heap);
  void releaseCopy();

  StringBuffer* buffer_;
  std::atomic<char*> textCopy_;
  bool temporary_;
  uint32_t valid_;
};

}  // namespace vel
