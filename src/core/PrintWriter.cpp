/*
 * Sends bytes to a descriptor in pieces until all are taken, the peer stalls or an error ends the
 * attempt. The print forms all end in write, which tries a non-blocking send first and falls back
 * to poll and a plain write. A timeout is thrown to the caller, while other write errors end the
 * call after a debug line.
 */
#include "core/PrintWriter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/String.h"

namespace vel {

int PrintWriter::timeoutSeconds = 60;

PrintWriter::PrintWriter(int descriptor) : descriptor_(dup(descriptor)) {
  if (descriptor_ < 0) {
    int error = errno;
    throw new Exception("PrintWriter::PrintWriter: dup %d %s", error, strerror(error));
  }
}

PrintWriter::PrintWriter(PrintWriter* heap) : descriptor_(heap->descriptor_) {
  // Cleared before the delete, whose destructor would otherwise close the descriptor now owned
  // here.
  heap->descriptor_ = -1;
  delete heap;
}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

bool PrintWriter::waitWritable() {
  struct pollfd entry = {descriptor_, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeoutSeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    int error = errno;
    logger.debug("PrintWriter::write", "select: errno = %d <%s>", error, strerror(error));
  }
  // Only 0, the timeout, counts as not writable; after a failed poll the caller still tries its
  // write.
  return ready != 0;
}

// What the peer takes at once, without waiting: a socket is first written
// without blocking, so the usual answer costs one call; -1 with errno
// EAGAIN when it takes nothing now (or the descriptor is no socket).
ssize_t PrintWriter::writeNow(const char* bytes, int count) {
  if (!isSocket_) {
    errno = EAGAIN;
    return -1;
  }
  ssize_t n;
  do {
    n = send(descriptor_, bytes, static_cast<size_t>(count), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A pipe is found out by its first send; later calls skip the send and go straight to the wait.
  if (n < 0 && errno == ENOTSOCK) {
    isSocket_ = false;
    errno = EAGAIN;
  }
  return n;
}

void PrintWriter::write(const char* bytes, int offset, int count) {
  while (count > 0) {
    if (descriptor_ < 0) return;
    ssize_t n = writeNow(bytes + offset, count);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable()) throw new Exception("timeout");
      do {
        n = ::write(descriptor_, bytes + offset, count);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
      int error = errno;
      logger.debug("PrintWriter::write", "write: errno = %d <%s>", error, strerror(error));
      return;
    }
    if (n == 0) return;
    // A piece may be partial: if 3000 of 5000 bytes went, the next pass starts 3000 further on
    // with 2000 left.
    offset += static_cast<int>(n);
    count -= static_cast<int>(n);
  }
}

void PrintWriter::print(const char* text) { write(text, 0, static_cast<int>(strlen(text))); }

void PrintWriter::print(String& s) {
  if (s.buffer() != nullptr) print(*s.buffer());
}

void PrintWriter::print(const StringBuffer& buffer) {
  int n = buffer.length();
  if (n == 0) return;
  char small[1024];
  char* bytes = n <= static_cast<int>(sizeof small) ? small : new char[n];
  buffer.copyBytes(bytes);
  try {
    write(bytes, 0, n);
  } catch (Exception*) {
    // A timeout thrown by write passes through here, so a heap copy (text over 1024 bytes) is
    // freed before it goes on.
    if (bytes != small) delete[] bytes;
    throw;
  }
  if (bytes != small) delete[] bytes;
}

}  // namespace vel
