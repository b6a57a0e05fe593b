// The escapes of the texts that programs read: JSON strings and the label
// values of the metrics exposition format. Both must be UTF-8, while the
// server's names may be Latin-1 bytes (useUTF8 off) or anything a
// configuration file holds: a byte that does not start a valid UTF-8
// sequence is taken as the Latin-1 character of that value. Pure
// functions; any thread.
#pragma once

#include <string>

namespace vel {

// `text` as a JSON string with its quotes: '"', '\' and control
// characters escaped, and '<', '>' and '&' as \u escapes too, so the text
// can never be read as markup.
void appendJSONString(std::string& out, const char* text);
// `text` as a label value of the exposition format, without quotes: '\',
// '"' and the line end escaped, other control characters as blanks.
void appendLabelValue(std::string& out, const char* text);

// The name of a drive state for programs: "free", "reserved", "blanking",
// "making_image", "writing", "fixating", "verifying", "reading";
// "unknown" for any other value.
const char* driveStateName(int state);
// The states a writer or a reader can be in, in that order.
extern const int kWriterStateList[7];
extern const int kReaderStateList[3];

}  // namespace vel
