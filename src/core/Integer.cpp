/*
 * Matches its own type name, then asks Object; the text form comes from String::valueOf.
 */
#include "core/Integer.h"

#include <cstring>

#include "core/String.h"

namespace vel {

bool Integer::instanceOf(const char* name) const {
  return strcmp(name, "Integer") == 0 || Object::instanceOf(name);
}

String* Integer::toString() const { return String::valueOf(value_); }

}  // namespace vel
