// Test helpers that change one of the log's settings and keep the others
// (the log holds its own copies; see Log::configure). useLogDir also sets
// the configuration's logDir, which the statistics files follow.
#pragma once

#include <string>

#include "config/Config.h"
#include "core/Log.h"

namespace vel::test {

inline void setLogLevel(int level) {
  logger.configure(level, logger.debugCategories().c_str(), logger.directory().c_str());
}

inline void setLogDebug(const char* debug) {
  logger.configure(logger.level(), debug, logger.directory().c_str());
}

inline void useLogDir(const char* dir) {
  Config::setText(config.logDir, dir);
  logger.configure(logger.level(), logger.debugCategories().c_str(), dir);
}

}  // namespace vel::test
