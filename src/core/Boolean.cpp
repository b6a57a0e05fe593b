/*
 * Matches its own type name first and leaves other names to Object's test.
 */
#include "core/Boolean.h"

#include <cstring>

#include "core/String.h"

namespace vel {

bool Boolean::instanceOf(const char* name) const {
  return strcmp(name, "Boolean") == 0 || Object::instanceOf(name);
}

String* Boolean::toString() const { return new String(value_ ? "true" : "false"); }

}  // namespace vel
