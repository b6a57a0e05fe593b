#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "support/TestEnvironment.h"

namespace vel::fuzz {

std::string asFile(const uint8_t* data, size_t size, const char* name) {
  std::string path = vel::test::testConfigDir() + "/" + name;
  // A new file each time: ext4 writes a file out to disk when it was
  // truncated to nothing and is closed, which would cost milliseconds.
  unlink(path.c_str());
  FILE* file = fopen(path.c_str(), "wb");
  if (file != nullptr) {
    if (size > 0 && fwrite(data, 1, size, file) != size) {
      // A short file is an input too.
    }
    fclose(file);
  }
  return path;
}

std::vector<std::string> linesOf(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int asDescriptor(const uint8_t* data, size_t size) {
  static int descriptor = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (descriptor < 0 || ftruncate(descriptor, 0) != 0 ||
      (size > 0 && pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size)) ||
      lseek(descriptor, 0, SEEK_SET) != 0) {
    abort();
  }
  return descriptor;
}

}  // namespace vel::fuzz
