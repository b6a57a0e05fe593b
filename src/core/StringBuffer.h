// StringBuffer is the growable character array inside every String. Each
// character is kept in a 32-bit cell holding the byte read as signed, so
// bytes 0x80..0xFF are stored as -128..-1. Not locked: a buffer belongs to
// one thread at a time. Three process-wide counters (created, existing and
// the report threshold) are kept atomically; when the number of live
// buffers passes the threshold a report line is logged and the threshold
// rises by 10. The number created is counted per thread and summed when
// read: every buffer of every thread adding to one shared counter made
// the processors pass its cache line around.
#pragma once

#include <atomic>

namespace vel {

class String;

class StringBuffer {
 public:
  explicit StringBuffer(int capacity);
  // Filled with a NUL-terminated text; capacity equals its length.
  explicit StringBuffer(const char* text);
  StringBuffer(const StringBuffer& other);
  // Takes over the cells of a heap buffer and deletes that object.
  explicit StringBuffer(StringBuffer* heap);
  // Copy of the String's characters; when `release` is true and `s` is not
  // null the String is destroyed and deleted afterwards.
  StringBuffer(String* s, bool release);
  ~StringBuffer();

  // Takes over the cells of a heap buffer, hands it the old cells and
  // deletes it.
  StringBuffer& operator=(StringBuffer* heap);
  StringBuffer& operator=(const StringBuffer&) = delete;

  int length() const { return length_; }
  int capacity() const { return capacity_; }
  // Throws Exception* "StringBuffer::charAt: index = i, len = n" when out
  // of range.
  int charAt(int i) const;
  // Same bounds rule with "StringBuffer::setCharAt:".
  void setCharAt(int i, int ch);
  // A new heap StringBuffer with positions begin..end-1 (caller deletes).
  // Throws when not 0 <= begin <= end <= length.
  StringBuffer* substring(int begin, int end) const;

  // Inserts at `pos` (0..length; pass length() to append).
  void insert(int pos, char ch);
  void insert(int pos, int number);
  void insert(int pos, const char* text);
  void insert(int pos, const char* text, int offset, int count);
  // Appends `count` bytes (bulk form of insert at the end).
  void append(const char* bytes, int count);
  void appendCells(const StringBuffer& other);
  // Removes begin..end-1; an `end` beyond the length cuts at `begin`.
  void remove(int begin, int end);

  int indexOf(const char* text, int from) const;
  int lastIndexOf(const char* text) const;
  bool startsWith(const char* text) const;
  bool endsWith(const char* text) const;
  bool equals(const char* text) const;
  bool equals(const StringBuffer& other) const;
  bool equalsIgnoreCase(const char* text) const;

  // Writes the low 8 bits of each cell into `out` (at least length bytes);
  // no NUL is added.
  void copyBytes(char* out) const;

  static long created();
  static long existing() { return existing_.load(); }

 private:
  void countNew();
  void reserve(int capacity);
  bool matchesAt(int pos, const char* text, int textLength) const;

  int* characters_;
  int length_;
  int capacity_;

  // Apart on cache lines of their own: the threshold, read by every
  // constructor and rarely changed, stays in every processor's cache
  // while the live count is changed all the time.
  alignas(64) static std::atomic<long> existing_;
  alignas(64) static std::atomic<long> threshold_;
};

}  // namespace vel
