// Verifier: compares a source (a data directory, an ISO image file or a
// second disc) with what a disc holds. It prints the MB verified so far as
// lone numbers and one "error: ..." line per difference, as the burning
// engine reads them. Every source is read through descriptors with the
// rights the process has; a directory walk never leaves the source tree
// through a link. Single-threaded; prints to the FILE given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DiscImage.h"
#include "UdfTree.h"

namespace vel::verify {

class Verifier {
 public:
  explicit Verifier(FILE* out) : out_(out) {}

  // Compares every file and directory below the directory open as
  // `directory` with the disc's file system (files only on the disc are not
  // errors: earlier sessions and default files). Links are followed as the
  // image maker does, but only while they stay inside the tree; one that
  // leads out is an error and is not read. A file of 4 GiB or more whose
  // ISO 9660 entry holds its size modulo 4 GiB (the image maker's
  // -allow-limited-size) is compared with the disc's UDF part. Throws
  // std::runtime_error when the disc cannot be read.
  void compareDirectory(int directory, const DiscLocation& disc);
  // Compares the bytes of `source` (an image file or a disc) with the disc's
  // data from its session start: a whole image file, or the ISO volume of a
  // source disc.
  void compareRaw(const DiscLocation& source, const DiscLocation& disc);

  int errors() const { return errors_; }

 private:
  void error(const std::string& text);
  void addVerified(int64_t bytes);
  void compareEntry(int top, const std::string& relative, const IsoTree& tree,
                    std::vector<std::string>& pending);
  void compareFile(int file, int64_t size, const std::string& relative, Iso_Node* node);
  void compareUdfFile(int file, int64_t size, const std::string& relative);
  template <class Read>
  void compareContents(int file, int64_t size, const std::string& relative, Read&& read);

  FILE* out_;
  int errors_ = 0;
  int64_t verified_ = 0;
  int64_t reportedMb_ = -1;
  std::set<std::pair<dev_t, ino_t>> visited_;  // directories walked, against link loops
  const DiscLocation* disc_ = nullptr;         // the disc of compareDirectory
  std::unique_ptr<UdfTree> udf_;               // its UDF part, read at the first large file
};

}  // namespace vel::verify
