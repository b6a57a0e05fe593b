// Temporary folders for tests and benchmarks. They are made under $TMPDIR
// (or /tmp when it is unset or empty), so a run on a machine whose /tmp is
// small or shared can be pointed elsewhere. Header-only: the benchmarks use
// it without the test support library.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vel::test {

// The folder temporary folders go into: $TMPDIR without trailing slashes,
// or "/tmp".
inline std::string tempRoot() {
  const char* dir = getenv("TMPDIR");
  std::string root = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Makes a new private folder named `prefix` plus six random characters in
// tempRoot(); its path, or "" when it cannot be made.
inline std::string makeTempDir(const std::string& prefix) {
  std::string pattern = tempRoot() + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// Removes `path` with everything below it, without a shell (links are
// removed, not followed); "" when it is gone, else what went wrong.
inline std::string removeFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error ? path + ": " + error.message() : "";
}

}  // namespace vel::test
