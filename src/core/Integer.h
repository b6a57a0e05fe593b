// Integer is a 32-bit signed value object; the configuration's integer
// items hold one each and change its value in place.
#pragma once

#include "core/Object.h"

namespace vel {

class Integer final : public Object {
 public:
  explicit Integer(int value) : value_(value) {}
  bool instanceOf(const char* name) const override;
  // The decimal form as a new heap String (caller deletes).
  String* toString() const override;
  int intValue() const { return value_; }
  void setValue(int value) { value_ = value; }

 private:
  int value_;
};

}  // namespace vel
