// PlainSetting is one row of the table of plain configuration settings:
// the names that are parsed straight into a typed field of Config (flags,
// numbers, texts, device lists), plus the retired names that the file may
// no longer use. Each row names its field by member pointer, its built-in
// value and the rule that applies a file value. The table is constant data;
// the rules write only the Config they are given.
#pragma once

#include "config/Config.h"

namespace vel {

struct PlainSetting {
  // Applies `value` (never null) from a file line; throws the line's error.
  using Rule = void (*)(Config& config, const PlainSetting& row, const char* value);

  const char* name;
  Rule apply;
  bool Config::*flag = nullptr;
  int Config::*number = nullptr;
  char* Config::*text = nullptr;
  unsigned short Config::*port = nullptr;
  char* (Config::*devices)[Config::kMaxDrives] = nullptr;
  int Config::*deviceCount = nullptr;
  // The built-in text; for a retired name the message of its error.
  const char* defaultText = nullptr;
  // The built-in number or flag (0/1); for a log flag the level it raises
  // logLevel to.
  int defaultNumber = 0;

  // The row for `name` (ignoring case), or null.
  static const PlainSetting* find(const char* name);
  // Sets every plain setting of `config` to its built-in value and empties
  // the drive lists.
  static void setDefaults(Config& config);
  // The whole-number rule of plain integers: optional blanks, an optional
  // sign, digits and nothing behind, clamped to 32 bits; empty gives 0.
  // Throws "invalid integer value".
  static int parseNumber(const char* value);
};

}  // namespace vel
