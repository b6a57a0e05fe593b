/*
 * Base answer to the class-name question: only "Object" matches, case-sensitively.
 */
#include "core/Object.h"

#include <cstring>

namespace vel {

bool Object::instanceOf(const char* name) const { return strcmp(name, "Object") == 0; }

}  // namespace vel
