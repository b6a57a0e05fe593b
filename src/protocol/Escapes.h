// The text rules of the command protocol, shared by the command session,
// its command handlers and the listings: the decoding of the arguments a
// client sends, the escaping of file names the server lists, the check
// that keeps client names inside their directory, and the form a user or
// client name takes when it becomes one component of a path. Plain
// functions without state; any thread may call them.
#pragma once

namespace vel {

class String;

// Splits a command line into at most `maxWords` words separated by runs of
// blanks and control characters from tab to carriage return; the rest of
// a longer line is ignored. Word i goes to words + i * wordSize, cut to
// wordSize - 1 characters and NUL-terminated; the words after the last
// are emptied. Returns the number of words.
int splitCommandLine(const char* line, char* words, int wordSize, int maxWords);
// Decodes `word` in place (the result is never longer). Protocol 3 or less:
// a backslash takes the next character literally, "\_" becoming a blank.
// Above 3: "%XX" and "%uXXXX" escapes; codes above 127 become UTF-8 when
// `useUTF8` is set, else single bytes (up to 255) or "_"; a code of 0 or a
// malformed escape becomes "_".
void decodeArgument(char* word, int protocol, bool useUTF8);

// The listing form of `name`: printable ASCII other than "%" as it is,
// everything else as "%XX" or, for decoded UTF-8 above 0xFF, "%uXXXX".
// Never contains a blank. Returns a new heap String (not temporary) that
// the caller deletes.
String* escapeName(const char* name);

// Throws Exception* "file name contains /../" when a component of `name`
// (separated by runs of "/") is exactly "..".
void checkPath(const char* name);

// `name` as one safe path component: every "/" becomes "_", control
// characters become "_", and a result that would be empty, "." or ".."
// has its dots replaced by "_". Returns a new heap String (not temporary)
// that the caller deletes. The displayed name stays the caller's.
String* pathComponent(const char* name);

}  // namespace vel
