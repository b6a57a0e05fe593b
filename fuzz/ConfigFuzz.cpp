// The configuration file grammar on any text: a Config object reads the
// bytes as its file (the constructor reads it and keeps the first error),
// then builds the configuration page from what it read.
#include <cstdlib>
#include <memory>

#include "FuzzInput.h"
#include "config/Config.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty file would be replaced by the default one: nothing to fuzz.
  if (size == 0) return 0;
  std::string path = fuzz::asFile(data, size, "fuzzed-config");
  setenv("VelserverConfig", path.c_str(), 1);
  auto read = std::make_unique<Config>();
  String* page = read->newConfigPage();
  delete page;
  return 0;
}
