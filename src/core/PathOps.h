// Path operations shared by the daemon, the tool directory, the store and
// the tool detection. A path here is file-system text whose trailing "/"
// characters are removed, at least one character being kept. The functions
// keep no state and may be called from any thread.
#pragma once

#include <string>

#include "core/String.h"

namespace vel {

// `text` as a path: a new heap String (not temporary) without trailing "/"
// characters ("/" stays "/"); the caller deletes it. Null gives "".
String* toPath(const char* text);

// Resolves a program name through PATH. A name containing "/" comes back
// unchanged; otherwise each PATH directory is tried in order (an empty
// entry is the current directory) and the first directory + "/" + name
// that exists is returned, always as an absolute path: a relative entry
// is taken from the current directory at the call (absoluteDirectory), so
// that the program found does not depend on the directory it is later
// started in. Without a match or without PATH the name comes back
// unchanged. Always a new heap String (not temporary); the caller deletes
// it.
String* findInPath(const char* name);

// A PATH directory as an absolute path: a relative entry (an empty one or
// "." is the current directory) is taken from the current directory now.
// Programs found through PATH run in other directories (a spool session's,
// which holds what a client uploaded), where a relative path would name
// another program, or one a client put there. Empty when the current
// directory cannot be told.
std::string absoluteDirectory(const std::string& entry);

// Creates every missing directory along `path`, the last component
// included, each with mode 0700; existing directories are left alone.
// Returns false at the first directory that cannot be created (or when a
// component exists but is not a directory), true otherwise.
bool makeDirectories(const char* path);

// Removes `path` and, when it is a directory, everything below it.
// Symbolic links are removed themselves, never followed, not even when a
// directory is swapped for a link while the tree is being removed. Errors
// are ignored; a path that does not exist is left alone. The root
// directory (under any name) and paths ending in "." or ".." are refused.
void removeTree(const char* path);

}  // namespace vel
