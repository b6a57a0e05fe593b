// Small stream and file helpers shared by the uploads, the configuration
// and the drive waiting.
#pragma once

#include <cstdio>

namespace vel {

// Reads and discards `count` bytes of `stream` in pieces of at most 16384,
// stopping early at end of file.
void skipBytes(FILE* stream, long count);

// "1", "on", "true" give true; "0", "off", "false" give false (ignoring case
// and blanks and tabs at both ends); anything else throws Exception*
// "invalid boolean".
bool parseBoolean(const char* text);

// Creates, mode 0700, every directory named by a prefix of `path` that ends
// just before a slash; the last component is not created. Errors are
// ignored; paths longer than 1023 characters are cut there.
void makeParentDirs(const char* path);

// Waits until the stream's descriptor is readable or the time runs out:
// positive when readable, 0 when the time ran out, -1 on error. Bytes
// already buffered inside the stream count as readable.
int waitReadable(FILE* stream, int timeoutSeconds);

// Bytes the stream has read from its descriptor and not yet handed out.
long bufferedBytes(FILE* stream);
// True when those bytes hold a whole line (a line feed).
bool lineBuffered(FILE* stream);

// The system's text for an errno value (strerror); callers put what was
// attempted in front of it.
const char* errnoText(int error);

}  // namespace vel
