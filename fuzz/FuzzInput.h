// Helpers shared by the fuzz targets: the fuzzer's bytes as a
// NUL-terminated text, and as a file that the file-reading parsers can
// open by name. Each target runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Writes the bytes to a file private to this process and returns its
// path; every call overwrites the same file.
std::string asFile(const uint8_t* data, size_t size, const char* name);

}  // namespace vel::fuzz
