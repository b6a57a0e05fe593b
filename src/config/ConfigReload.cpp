// Reloading: re-reads the file and keeps the first problem as the pending
// configuration error. The environment checks are added here later.
#include "config/Config.h"

namespace vel {

void Config::reload() {
  setConfigError(nullptr);
  try {
    readFile();
  } catch (Exception* e) {
    setConfigError(e);
  }
}

}  // namespace vel
