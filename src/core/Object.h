// Object is the common base of the value classes String, Integer and
// Boolean. The configuration keeps typed values as Object pointers and asks
// each one by class name what it is (instanceOf) and for its text
// (toString). Objects are always destroyed through their own class: Object
// deliberately has no virtual destructor.
#pragma once

namespace vel {

class String;

class Object {
 public:
  // True when `name` is exactly this object's class name or "Object"
  // (case-sensitive).
  virtual bool instanceOf(const char* name) const;
  // A new heap String (not temporary) with the value's text; the caller
  // deletes it.
  virtual String* toString() const = 0;

 protected:
  Object() = default;
  ~Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

}  // namespace vel
