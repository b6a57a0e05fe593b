// A private folder with a configuration file for each test, and the Config
// objects that read it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/TempDir.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "support/ServerFixture.h"

namespace vel::test {

inline std::string text(String& s) { return s.c_str(); }
inline std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

inline std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = vel::test::makeTempDir("velserver-config-test-");
    ASSERT_FALSE(pattern.empty());
    dir_ = pattern;
    path_ = dir_ + "/config";
    savedConfig_ = getenv("VelserverConfig") != nullptr ? getenv("VelserverConfig") : "";
    savedHome_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    hadHome_ = getenv("HOME") != nullptr;
  }

  void TearDown() override {
    setenv("VelserverConfig", savedConfig_.c_str(), 1);
    if (hadHome_) {
      setenv("HOME", savedHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EQ(removeFolder(dir_), "");
  }

  // A Config that reads `path` (the test's own file unless given).
  std::unique_ptr<Config> open(const std::string& path) {
    setenv("VelserverConfig", path.c_str(), 1);
    return std::make_unique<Config>();
  }
  // Writes `contents` as the configuration file and reads it.
  std::unique_ptr<Config> read(const std::string& contents) {
    writeFile(path_, contents);
    return open(path_);
  }

  // Reads the file again (without the environment checks of a reload),
  // keeping its error as the pending configuration error.
  static void reread(Config& c) {
    try {
      c.readFile();
      c.setConfigError(nullptr);
    } catch (Exception* e) {
      c.setConfigError(e);
    }
  }
  static std::string error(Config& c) { return c.configError ? text(c.configError->getMessage()) : ""; }
  // The "error in" text of `path_` for file line `line`.
  std::string lineError(int line, const std::string& entry, const std::string& reason) const {
    return "error in " + path_ + ": line " + std::to_string(line) + ": \"" + entry + "\": " + reason;
  }

  std::string dir_;
  std::string path_;
  std::string savedConfig_;
  std::string savedHome_;
  bool hadHome_ = false;
};

}  // namespace vel::test
