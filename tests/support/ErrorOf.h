// The message of a thrown Exception*, for tests that compare error texts:
// errorOf takes ownership of the exception and deletes it.
#pragma once

#include <memory>
#include <string>

#include "core/Exception.h"

namespace vel::test {

// The message of the Exception* `run` throws, or "" when it throws none.
template <typename Run>
std::string errorOf(Run run) {
  try {
    run();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return owned->what();
  }
  return "";
}

}  // namespace vel::test
