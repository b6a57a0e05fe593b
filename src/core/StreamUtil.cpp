/*
 * Helpers for stdio streams, flag words and directories that keep no state of their own. Waiting
 * looks into glibc's read buffer before it polls, because poll cannot see bytes that stdio has
 * already fetched.
 */
#include "core/StreamUtil.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>

#include "core/Exception.h"

namespace vel {

void skipBytes(FILE* stream, long count) {
  char piece[16384];
  while (count > 0) {
    size_t want = count < static_cast<long>(sizeof piece) ? count : sizeof piece;
    size_t got = fread(piece, 1, want, stream);
    // fread gives 0 at end of file and on a read error alike, so neither can keep the loop
    // turning.
    if (got == 0) return;
    count -= static_cast<long>(got);
  }
}

bool parseBoolean(const char* text) {
  while (*text == ' ' || *text == '\t') text++;
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) n--;
  static const struct {
    const char* word;
    bool value;
  } kWords[] = {{"1", true}, {"on", true}, {"true", true},
                {"0", false}, {"off", false}, {"false", false}};
  for (const auto& entry : kWords) {
    // The lengths must agree as well, or "o" would pass as "on"; " ON " is trimmed to two
    // characters and matches.
    if (strlen(entry.word) == n && strncasecmp(text, entry.word, n) == 0) return entry.value;
  }
  throw new Exception("invalid boolean");
}

void makeParentDirs(const char* path) {
  char prefix[1024];
  size_t n = strlen(path);
  if (n > sizeof prefix - 1) n = sizeof prefix - 1;
  // Starting at 1 skips a leading slash: "/a/b/c" makes "/a" at i = 2 and "/a/b" at i = 4.
  for (size_t i = 1; i < n; i++) {
    if (path[i] != '/') continue;
    memcpy(prefix, path, i);
    prefix[i] = '\0';
    mkdir(prefix, 0700);
  }
}

// glibc's read buffer: the bytes between _IO_read_ptr and _IO_read_end.
long bufferedBytes(FILE* stream) {
  return stream->_IO_read_ptr < stream->_IO_read_end ? stream->_IO_read_end - stream->_IO_read_ptr
                                                     : 0;
}

bool lineBuffered(FILE* stream) {
  long n = bufferedBytes(stream);
  // The count is tested first because the read pointer may be null while nothing has been
  // buffered.
  return n > 0 && memchr(stream->_IO_read_ptr, '\n', static_cast<size_t>(n)) != nullptr;
}

int waitReadable(FILE* stream, int timeoutSeconds) {
  // Bytes that stdio has already read count as readable.
  if (bufferedBytes(stream) > 0) return 1;
  struct pollfd entry = {fileno(stream), POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeoutSeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

const char* errnoText(int error) { return strerror(error); }

}  // namespace vel
