// Boolean is a truth value object; the configuration's flag items hold one
// each and change its value in place.
#pragma once

#include "core/Object.h"

namespace vel {

class Boolean final : public Object {
 public:
  explicit Boolean(bool value) : value_(value) {}
  bool instanceOf(const char* name) const override;
  // "true" or "false" as a new heap String (caller deletes).
  String* toString() const override;
  bool booleanValue() const { return value_; }
  void setValue(bool value) { value_ = value; }

 private:
  bool value_;
};

}  // namespace vel
