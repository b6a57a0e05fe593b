/*
 * Keeps one setting as four separately allocated objects of a single class, fixed by the
 * constructor used. Text from the file is parsed by that class and stored in place in the
 * configured and active values, leaving the default and spare ones alone. Destruction hands each
 * object to a helper that picks the matching delete.
 */
#include "config/ConfigItem.h"

#include "core/Boolean.h"
#include "core/Exception.h"
#include "core/Integer.h"
#include "core/StreamUtil.h"

namespace vel {

// Each slot gets its own object, so changing the active value in place leaves the others alone and
// the destructor deletes none twice.
ConfigItem::ConfigItem(const char* itemName, bool value)
    : name(itemName),
      defaultValue(new Boolean(value)),
      configValue(new Boolean(value)),
      activeValue(new Boolean(value)),
      spareValue(new Boolean(value)),
      isDefault(true),
      line(-1) {}

ConfigItem::ConfigItem(const char* itemName, int value)
    : name(itemName),
      defaultValue(new Integer(value)),
      configValue(new Integer(value)),
      activeValue(new Integer(value)),
      spareValue(new Integer(value)),
      isDefault(true),
      line(-1) {}

ConfigItem::ConfigItem(const char* itemName, const char* value)
    : name(itemName),
      defaultValue(new String(value)),
      configValue(new String(value)),
      activeValue(new String(value)),
      spareValue(new String()),
      isDefault(true),
      line(-1) {}

ConfigItem::~ConfigItem() {
  deleteValue(defaultValue);
  deleteValue(configValue);
  deleteValue(activeValue);
  deleteValue(spareValue);
}

void ConfigItem::deleteValue(Object* value) {
  if (value == nullptr) return;
  if (value->instanceOf("String")) {
    delete static_cast<String*>(value);
  } else if (value->instanceOf("Integer")) {
    delete static_cast<Integer*>(value);
  } else if (value->instanceOf("Boolean")) {
    delete static_cast<Boolean*>(value);
  }
}

int ConfigItem::parseInteger(const char* text) {
  const char* p = text;
  while (*p == ' ') p++;
  bool negative = *p == '-';
  if (negative) p++;
  // Unsigned arithmetic wraps like the 32-bit original without being
  // undefined behaviour.
  unsigned int value = 0;
  for (; *p != '\0'; p++) {
    // Blanks are skipped only in front, so "12 " and "+5" both throw.
    if (*p < '0' || *p > '9') throw new Exception(String::empty + "invalid integer <" + text + ">");
    value = value * 10u + static_cast<unsigned int>(*p - '0');
  }
  // For "-12" the loop builds 12, the unsigned subtraction gives 4294967284, and the cast returns
  // -12.
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

void ConfigItem::setFromFile(const char* text, int fileLine) {
  // The active value's class also decides the cast of configValue, so both must stay of one class.
  if (activeValue->instanceOf("Boolean")) {
    // Parsing into a local first means a throw leaves both values, isDefault and line as they
    // were.
    bool value = parseBoolean(text);
    static_cast<Boolean*>(configValue)->setValue(value);
    static_cast<Boolean*>(activeValue)->setValue(value);
  } else if (activeValue->instanceOf("Integer")) {
    int value = parseInteger(text);
    static_cast<Integer*>(configValue)->setValue(value);
    static_cast<Integer*>(activeValue)->setValue(value);
  } else {
    // An unchanged text keeps its storage for threads reading it meanwhile.
    for (Object* value : {configValue, activeValue}) {
      String& current = *static_cast<String*>(value);
      if (!current.equals(text)) current = text;
    }
  }
  isDefault = false;
  line = fileLine;
}

// defaultValue is not copied back, so activeValue may differ from it while isDefault is true.
void ConfigItem::resetLine() {
  isDefault = true;
  line = -1;
}

}  // namespace vel
