/*
 * Parses a station's JSON status into the few figures the fleet choice needs. Reader is a
 * recursive-descent parser that moves one pointer through the text and builds a tree of Value
 * nodes; readStationStatus then looks up members in that tree. A syntax error anywhere discards
 * the whole answer, so no figures come from a half-read page. The Reader points into the caller's
 * string, which must outlive it.
 */
#include "StationStatus.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace vel::client {

namespace {

// One node for every JSON kind; type tells which field counts. A boolean is kept in number as 1 or
// 0.
struct Value {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;
  // Returns null for an absent name and also for a node that is not an object, since its members
  // are empty.
  const Value* member(const char* name) const {
    auto found = members.find(name);
    return found != members.end() ? &found->second : nullptr;
  }
};

// A strict reader; any error leaves ok false.
class Reader {
 public:
  explicit Reader(const std::string& text) : p_(text.c_str()), end_(text.c_str() + text.size()) {}

  bool read(Value& value) {
    bool ok = readValue(value, 0);
    skipBlanks();
    // Anything but blanks after the value makes the text invalid.
    return ok && p_ == end_;
  }

 private:
  void skipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool literal(const char* word) {
    size_t length = strlen(word);
    if (static_cast<size_t>(end_ - p_) < length || strncmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }
  bool readValue(Value& value, int depth) {
    skipBlanks();
    // The depth limit bounds the recursion, so deeply nested input fails instead of exhausting the
    // stack.
    if (p_ >= end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{':
        return readObject(value, depth);
      case '[':
        return readArray(value, depth);
      case '"':
        value.type = Value::kString;
        return readString(value.text);
      case 't':
        value.type = Value::kBool;
        value.number = 1;
        return literal("true");
      case 'f':
        value.type = Value::kBool;
        return literal("false");
      case 'n':
        value.type = Value::kNull;
        return literal("null");
      default:
        return readNumber(value);
    }
  }
  // Gathers every character that can occur in a number, then lets strtod judge: for "1-2" it stops
  // at the second sign, so the text is refused.
  bool readNumber(Value& value) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') p_++;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && strchr("0123456789.eE+-", *p_) != nullptr) p_++;
    std::string digits(start, p_);
    char* stop = nullptr;
    value.type = Value::kNumber;
    value.number = strtod(digits.c_str(), &stop);
    return *stop == '\0';
  }
  // Expects p_ on the opening quote and leaves it just past the closing one. A text that ends
  // before its closing quote fails.
  bool readString(std::string& out) {
    p_++;
    while (p_ < end_ && *p_ != '"') {
      // Unsigned, so that UTF-8 bytes above 127 are not taken for control characters, which are
      // refused.
      unsigned char c = static_cast<unsigned char>(*p_++);
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (p_ >= end_) return false;
      char escape = *p_++;
      const char* plain = strchr("\"\\/bfnrt", escape);
      if (plain == nullptr && escape != 'u') return false;
      if (escape == 'u') {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; i++) {
          if (!isxdigit(static_cast<unsigned char>(p_[i]))) return false;
        }
        p_ += 4;
        out += '?';  // the fleet choice reads no escaped texts
      } else {
        out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
      }
    }
    if (p_ >= end_) return false;
    p_++;
    return true;
  }
  bool readArray(Value& value, int depth) {
    value.type = Value::kArray;
    p_++;
    skipBlanks();
    // The empty array is handled here because the loop demands a value each time round; that also
    // makes "[1,]" fail.
    if (p_ < end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      value.items.emplace_back();
      if (!readValue(value.items.back(), depth + 1)) return false;
      skipBlanks();
      if (p_ < end_ && *p_ == ',') {
        p_++;
      } else {
        return p_ < end_ && *p_++ == ']';
      }
    }
  }
  bool readObject(Value& value, int depth) {
    value.type = Value::kObject;
    p_++;
    skipBlanks();
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    for (;;) {
      skipBlanks();
      std::string name;
      // A name is required after each comma, so a trailing comma before the brace is an error.
      if (p_ >= end_ || *p_ != '"' || !readString(name)) return false;
      skipBlanks();
      if (p_ >= end_ || *p_++ != ':') return false;
      if (!readValue(value.members[name], depth + 1)) return false;
      skipBlanks();
      if (p_ < end_ && *p_ == ',') {
        p_++;
      } else {
        return p_ < end_ && *p_++ == '}';
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<StationStatus> readStationStatus(const std::string& json) {
  Value root;
  // Valid JSON is not enough: without an object holding a "writers" array the page does not count
  // as a station's status.
  if (!Reader(json).read(root) || root.type != Value::kObject) return std::nullopt;
  const Value* writers = root.member("writers");
  if (writers == nullptr || writers->type != Value::kArray) return std::nullopt;
  StationStatus status;
  const Value* error = root.member("configError");
  // An absent or null member means no error; a value of another kind, even false, counts as one.
  status.configError = error != nullptr && error->type != Value::kNull;
  for (const Value& writer : writers->items) {
    status.writers++;
    const Value* state = writer.member("state");
    // A writer with a missing or different state still counts as a writer, just not as a free one:
    // states "free" and "busy" give 2 writers, 1 free.
    if (state != nullptr && state->type == Value::kString && state->text == "free") status.freeWriters++;
  }
  const Value* queue = root.member("writerQueue");
  // A missing or non-numeric queue is tolerated and leaves the field at its initial value.
  if (queue != nullptr && queue->type == Value::kNumber)
    status.writerQueue = static_cast<long long>(queue->number);
  return status;
}

}  // namespace vel::client
