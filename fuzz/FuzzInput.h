// Helpers shared by the fuzz targets: the fuzzer's bytes as a
// NUL-terminated text, as the lines of a tool's output, as a file that the
// file-reading parsers can open by name, and as a descriptor that a
// stream reads to its end. Each target runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Exception.h"

namespace vel::fuzz {

// Runs `parse`; an Exception* it throws is an expected answer to bad
// input and is dropped.
template <typename Parse>
void tolerating(Parse parse) {
  try {
    parse();
  } catch (Exception* e) {
    delete e;
  }
}

// The bytes up to the first NUL, as a text.
inline std::string textOf(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// The bytes split at every newline, as a tool's output reaches its
// reader (the text after the last newline is a last line too).
std::vector<std::string> linesOf(const uint8_t* data, size_t size);

// Writes the bytes to a file private to this process and returns its
// path; every call replaces the same file.
std::string asFile(const uint8_t* data, size_t size, const char* name);

// A descriptor (an in-memory file, the same for every call) that reads
// exactly the bytes from their start and then gives end of input.
int asDescriptor(const uint8_t* data, size_t size);

}  // namespace vel::fuzz
