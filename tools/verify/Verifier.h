// Verifier: compares a source (a data directory, an ISO image file or a
// second disc) with what a disc holds. It prints the MB verified so far as
// lone numbers and one "error: ..." line per difference, as the burning
// engine reads them. Single-threaded; prints to the FILE given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "DiscImage.h"

namespace vel::verify {

class Verifier {
 public:
  explicit Verifier(FILE* out) : out_(out) {}

  // Compares every file and directory below `directory` with the disc's
  // file system (files only on the disc are not errors: earlier sessions and
  // default files). Throws std::runtime_error when the disc cannot be read.
  void compareDirectory(const std::string& directory, const DiscLocation& disc);
  // Compares the bytes of `source` (an image file or a disc) with the disc's
  // data from its session start: a whole image file, or the ISO volume of a
  // source disc.
  void compareRaw(const DiscLocation& source, const DiscLocation& disc);

  int errors() const { return errors_; }

 private:
  void error(const std::string& text);
  void addVerified(int64_t bytes);
  void compareFile(const std::string& sourcePath, const std::string& relative, Iso_Node* node);

  FILE* out_;
  int errors_ = 0;
  int64_t verified_ = 0;
  int64_t reportedMb_ = -1;
};

}  // namespace vel::verify
