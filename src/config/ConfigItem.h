// ConfigItem is one registered, typed setting of the configuration: its
// built-in value, the value last read from the file, the value in force and
// the file line that set it. All its values are objects of one class
// (Boolean, Integer or String); the item owns them, changes them in place
// and deletes them through their own class. Items live in the Config's
// table from construction to exit and have no lock of their own (see
// Config).
#pragma once

#include "core/Object.h"
#include "core/String.h"

namespace vel {

class ConfigItem {
 public:
  // An item whose four values hold `value` (the spare value of a text item
  // is empty); isDefault is true and line -1.
  ConfigItem(const char* name, bool value);
  ConfigItem(const char* name, int value);
  ConfigItem(const char* name, const char* value);
  ~ConfigItem();
  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;

  // Parses `text` by the class of the item (flag rule, parseInteger, text
  // as it stands) into configValue and activeValue, then marks the item as
  // set by `fileLine`. Throws "invalid boolean" or "invalid integer <text>"
  // and then changes nothing.
  void setFromFile(const char* text, int fileLine);
  // Back to "not set by the file" (the values stay).
  void resetLine();

  // Leading blanks, an optional "-", decimal digits up to the end, built in
  // 32-bit arithmetic without an overflow check; empty gives 0. Anything
  // else throws Exception* "invalid integer <" + text + ">".
  static int parseInteger(const char* text);
  // Deletes a value object through its own class (Object has no virtual
  // destructor); null is ignored.
  static void deleteValue(Object* value);

  String name;
  Object* defaultValue;
  Object* configValue;
  Object* activeValue;
  Object* spareValue;
  bool isDefault;
  int line;
};

}  // namespace vel
