#include "FuzzInput.h"

#include <cstdio>
#include <unistd.h>

#include "support/TestEnvironment.h"

namespace vel::fuzz {

std::string asFile(const uint8_t* data, size_t size, const char* name) {
  std::string path = vel::test::testConfigDir() + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (file != nullptr) {
    if (size > 0 && fwrite(data, 1, size, file) != size) {
      // A short file is an input too.
    }
    fclose(file);
  }
  return path;
}

}  // namespace vel::fuzz
