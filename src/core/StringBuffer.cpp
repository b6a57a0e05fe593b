/*
 * Stores text as an array of int cells and edits, searches and compares it in place, while
 * counting how many buffers were made and how many are alive. Editing goes through a few insert
 * forms that first grow the array through reserve and then shift the tail with memmove; the
 * searches and the prefix and suffix tests share matchesAt, which relies on its caller for bounds.
 * Constructors end up in countNew once per object and the destructor takes one off the live count.
 * Creation counts live in per-thread slots behind one mutex, and created() adds them up.
 */
#include "core/StringBuffer.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/String.h"

namespace vel {

alignas(64) std::atomic<long> StringBuffer::existing_{0};
alignas(64) std::atomic<long> StringBuffer::threshold_{100};

namespace {

constexpr int kGrowth = 16;

// Reports the position error of charAt/setCharAt.
[[noreturn]] void throwIndex(const char* operation, int index, int length) {
  throw new Exception("%s index = %d, len = %d", operation, index, length);
}

// The buffers created by the thread that holds the slot. Only the holder
// writes it (no read-modify-write shared with other processors); readers
// sum all slots. A slot outlives its thread and goes to the next thread,
// so the sum keeps what ended threads created.
struct alignas(64) CreatedSlot {
  std::atomic<long> count{0};
};

// Never destroyed: threads may create buffers while the process exits.
struct CreatedSlots {
  std::mutex lock;
  // Slots stay listed here for good, also while they are in free, so created() still sees the
  // counts of threads that have ended.
  std::vector<CreatedSlot*> all;
  std::vector<CreatedSlot*> free;
};

CreatedSlots& createdSlots() {
  static CreatedSlots* slots = new CreatedSlots();
  return *slots;
}

// Buffers created by a thread after its slot went back (in the thread's
// own exit).
std::atomic<long> createdLate{0};

thread_local CreatedSlot* mySlot = nullptr;
thread_local bool slotReturned = false;

// Gives the thread's slot back when the thread ends.
struct SlotHolder {
  // The lock also orders the hand-over: the next holder takes the slot under the same mutex and so
  // continues from the last count written here.
  ~SlotHolder() {
    CreatedSlots& slots = createdSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    slots.free.push_back(mySlot);
    mySlot = nullptr;
    slotReturned = true;
  }
};

CreatedSlot* takeSlot() {
  CreatedSlots& slots = createdSlots();
  CreatedSlot* slot;
  {
    std::lock_guard<std::mutex> hold(slots.lock);
    if (slots.free.empty()) {
      slot = new CreatedSlot();
      slots.all.push_back(slot);
    } else {
      slot = slots.free.back();
      slots.free.pop_back();
    }
  }
  mySlot = slot;
  // Constructed when the thread first passes here, which registers its destructor to run at thread
  // exit. Without it the slot would never return to the free list.
  thread_local SlotHolder holder;
  return slot;
}

void countCreated() {
  // Destructors of other thread-local objects may still create buffers after SlotHolder has run.
  // The slot may by then belong to another thread, so these go to the shared atomic instead.
  if (slotReturned) {
    createdLate++;
    return;
  }
  CreatedSlot* slot = mySlot != nullptr ? mySlot : takeSlot();
  // A separate load and store loses no count because the slot has a single writer at a time; the
  // atomic type is there for created(), which reads from other threads.
  slot->count.store(slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

// The mutex keeps the list from growing during the walk, but not the counts from changing, so the
// sum is approximate while other threads create buffers. It must not be called with that mutex
// held.
long StringBuffer::created() {
  CreatedSlots& slots = createdSlots();
  long sum = createdLate.load();
  std::lock_guard<std::mutex> hold(slots.lock);
  for (const CreatedSlot* slot : slots.all) sum += slot->count.load(std::memory_order_relaxed);
  return sum;
}

void StringBuffer::countNew() {
  countCreated();
  // The live count logged is this call's own result; the number created
  // is read when the report is made.
  long now = ++existing_;
  long threshold = threshold_.load();
  while (now > threshold) {
    // The threshold rises before the report is built, because the report's own Strings create
    // buffers and come back into countNew. With threshold 100, the buffer that makes 101 live sets
    // it to 110 and reports. If another thread wins the exchange, threshold is reloaded and the
    // loop tests again, so one step gives one report.
    if (threshold_.compare_exchange_weak(threshold, threshold + 10)) {
      logger.log(1, String::empty + "StringBuffer: no = " + static_cast<int>(created()) +
                        " existing = " + static_cast<int>(now));
      break;
    }
  }
}

StringBuffer::StringBuffer(int capacity)
    : characters_(capacity > 0 ? new int[capacity] : nullptr),
      length_(0),
      capacity_(capacity > 0 ? capacity : 0) {
  countNew();
}

StringBuffer::StringBuffer(const char* text) : StringBuffer(static_cast<int>(strlen(text))) {
  for (int i = 0; i < capacity_; i++) characters_[i] = static_cast<signed char>(text[i]);
  length_ = capacity_;
}

StringBuffer::StringBuffer(const StringBuffer& other) : StringBuffer(other.capacity_) {
  if (other.length_ > 0) memcpy(characters_, other.characters_, sizeof(int) * other.length_);
  length_ = other.length_;
}

StringBuffer::StringBuffer(StringBuffer* heap)
    : characters_(heap->characters_), length_(heap->length_), capacity_(heap->capacity_) {
  countNew();
  // Cleared before the delete, or the destructor would free the cells this object now owns.
  heap->characters_ = nullptr;
  heap->length_ = heap->capacity_ = 0;
  delete heap;
}

StringBuffer::StringBuffer(String* s, bool release)
    : StringBuffer(s != nullptr ? s->length() : 0) {
  // A String whose buffer has been handed over gives an empty text, and is still deleted below
  // when release is set.
  if (s != nullptr && s->buffer() != nullptr) {
    const StringBuffer* source = s->buffer();
    if (source->length_ > 0) memcpy(characters_, source->characters_, sizeof(int) * source->length_);
    length_ = source->length_;
  }
  if (release && s != nullptr) delete s;
}

StringBuffer::~StringBuffer() {
  delete[] characters_;
  existing_--;
}

StringBuffer& StringBuffer::operator=(StringBuffer* heap) {
  // Assigning a buffer to itself must stop here, since the delete below would destroy this very
  // object.
  if (heap == this) return *this;
  int* oldCells = characters_;
  characters_ = heap->characters_;
  length_ = heap->length_;
  capacity_ = heap->capacity_;
  heap->characters_ = oldCells;
  delete heap;
  return *this;
}

int StringBuffer::charAt(int i) const {
  if (i < 0 || i >= length_) throwIndex("StringBuffer::charAt:", i, length_);
  return characters_[i];
}

void StringBuffer::setCharAt(int i, int ch) {
  if (i < 0 || i >= length_) throwIndex("StringBuffer::setCharAt:", i, length_);
  characters_[i] = ch;
}

StringBuffer* StringBuffer::substring(int begin, int end) const {
  if (begin < 0 || end < begin || end > length_) {
    throw new Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d", begin,
                        end, length_);
  }
  StringBuffer* result = new StringBuffer(end - begin);
  if (end > begin) memcpy(result->characters_, characters_ + begin, sizeof(int) * (end - begin));
  result->length_ = end - begin;
  return result;
}

// Allocates exactly the capacity asked for and never shrinks; rounding up to steps of kGrowth is
// left to the callers.
void StringBuffer::reserve(int capacity) {
  if (capacity <= capacity_) return;
  int* cells = new int[capacity];
  if (length_ > 0) memcpy(cells, characters_, sizeof(int) * length_);
  delete[] characters_;
  characters_ = cells;
  capacity_ = capacity;
}

void StringBuffer::insert(int pos, char ch) {
  // An out-of-range position appends instead of throwing, unlike charAt and substring.
  if (pos < 0 || pos > length_) pos = length_;
  if (length_ == capacity_) reserve(capacity_ + kGrowth);
  memmove(characters_ + pos + 1, characters_ + pos, sizeof(int) * (length_ - pos));
  characters_[pos] = static_cast<signed char>(ch);
  length_++;
}

void StringBuffer::insert(int pos, int number) {
  if (pos < 0 || pos > length_) pos = length_;
  if (number == 0) {
    insert(pos, '0');
    return;
  }
  // Widened so that the most negative value has a magnitude too.
  long long magnitude = number;
  if (magnitude < 0) {
    insert(pos++, '-');
    magnitude = -magnitude;
  }
  // Digits come out lowest first and all go in at the same position, each pushing the earlier ones
  // right. For -120 the sign goes in and pos moves past it, then 0, 2 and 1 are inserted, giving
  // "-120".
  while (magnitude > 0) {
    insert(pos, static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  }
}

void StringBuffer::insert(int pos, const char* text) {
  insert(pos, text, 0, static_cast<int>(strlen(text)));
}

void StringBuffer::insert(int pos, const char* text, int offset, int count) {
  if (count <= 0) return;
  if (pos < 0 || pos > length_) pos = length_;
  if (length_ + count > capacity_) {
    // Grows in steps of 16 cells like single-character inserts, in one go.
    int needed = length_ + count - capacity_;
    // With capacity 5, length 5 and count 20, needed is 20, which rounds up to 32, so the new
    // capacity is 37.
    reserve(capacity_ + ((needed + kGrowth - 1) / kGrowth) * kGrowth);
  }
  memmove(characters_ + pos + count, characters_ + pos, sizeof(int) * (length_ - pos));
  for (int i = 0; i < count; i++) characters_[pos + i] = static_cast<signed char>(text[offset + i]);
  length_ += count;
}

void StringBuffer::append(const char* bytes, int count) { insert(length_, bytes, 0, count); }

void StringBuffer::appendCells(const StringBuffer& other) {
  // Taken before anything changes, so a buffer can be appended to itself: the source pointer is
  // read again after reserve and the copied ranges do not overlap.
  int count = other.length_;
  if (count <= 0) return;
  if (length_ + count > capacity_) {
    int needed = length_ + count - capacity_;
    reserve(capacity_ + ((needed + kGrowth - 1) / kGrowth) * kGrowth);
  }
  memcpy(characters_ + length_, other.characters_, sizeof(int) * count);
  length_ += count;
}

void StringBuffer::remove(int begin, int end) {
  if (begin < 0 || begin > length_) return;
  if (end >= length_) {
    length_ = begin;
    return;
  }
  if (end <= begin) return;
  // For "abcdef" with begin 1 and end 3, the three cells "def" move to position 1 and the length
  // becomes 4: "adef".
  memmove(characters_ + begin, characters_ + end, sizeof(int) * (length_ - end));
  length_ -= end - begin;
}

// Does no bounds check: the caller must make sure that pos + textLength does not exceed the
// length.
bool StringBuffer::matchesAt(int pos, const char* text, int textLength) const {
  for (int i = 0; i < textLength; i++) {
    if (characters_[pos + i] != static_cast<signed char>(text[i])) return false;
  }
  return true;
}

int StringBuffer::indexOf(const char* text, int from) const {
  if (from < 0) from = 0;
  if (from >= length_) return -1;
  int textLength = static_cast<int>(strlen(text));
  // An empty text is found at from itself, but the test above already returned -1 if from is at or
  // past the end. lastIndexOf differs: it gives the length for an empty text.
  if (textLength == 0) return from;
  const int first = static_cast<signed char>(text[0]);
  // Last position where the whole text still fits; negative when the text is longer than the
  // buffer, and then the loop never runs.
  const int last = length_ - textLength;
  int p = from;
  while (p <= last) {
    // Blocks without the first character are skipped whole; the block
    // test has no early exit, so the compiler can do it in vector steps.
    constexpr int kBlock = 16;
    // All 16 positions tested must be possible starts, so p + 15 may not pass last. The remainder
    // is checked one position at a time below.
    while (p + kBlock <= last + 1) {
      int hits = 0;
      for (int k = 0; k < kBlock; k++) hits |= characters_[p + k] == first;
      if (hits != 0) break;
      p += kBlock;
    }
    if (p > last) break;
    if (characters_[p] == first && matchesAt(p + 1, text + 1, textLength - 1)) return p;
    p++;
  }
  return -1;
}

int StringBuffer::lastIndexOf(const char* text) const {
  int textLength = static_cast<int>(strlen(text));
  for (int p = length_ - textLength; p >= 0; p--) {
    if (matchesAt(p, text, textLength)) return p;
  }
  return -1;
}

bool StringBuffer::startsWith(const char* text) const {
  int textLength = static_cast<int>(strlen(text));
  return textLength <= length_ && matchesAt(0, text, textLength);
}

bool StringBuffer::endsWith(const char* text) const {
  int textLength = static_cast<int>(strlen(text));
  return textLength <= length_ && matchesAt(length_ - textLength, text, textLength);
}

bool StringBuffer::equals(const char* text) const {
  return static_cast<int>(strlen(text)) == length_ && matchesAt(0, text, length_);
}

bool StringBuffer::equals(const StringBuffer& other) const {
  return other.length_ == length_ &&
         (length_ == 0 || memcmp(characters_, other.characters_, sizeof(int) * length_) == 0);
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
  if (static_cast<int>(strlen(text)) != length_) return false;
  for (int i = 0; i < length_; i++) {
    // Cells can be negative, and tolower is defined just for unsigned char values and EOF, hence
    // the cast on both sides.
    int mine = tolower(static_cast<unsigned char>(characters_[i]));
    int theirs = tolower(static_cast<unsigned char>(text[i]));
    if (mine != theirs) return false;
  }
  return true;
}

void StringBuffer::copyBytes(char* out) const {
  // Undoes the sign extension: a cell of -1 is written as byte 0xFF.
  for (int i = 0; i < length_; i++) out[i] = static_cast<char>(characters_[i] & 0xff);
}

}  // namespace vel
