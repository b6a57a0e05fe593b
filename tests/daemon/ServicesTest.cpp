// The shared-service setup in this process: a spool store that cannot be
// made is logged by its own message and leaves the server without a store.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/LogSettings.h"
#include "config/Config.h"
#include "core/Log.h"
#include "burn/Drives.h"
#include "daemon/Services.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

TEST(ServicesTest, AStoreThatCannotBeMadeIsLoggedByItsMessage) {
  test::TempDir dir;
  char* savedLogDir = nullptr;
  char* savedSpoolDir = nullptr;
  Config::setText(savedLogDir, config.logDir);
  Config::setText(savedSpoolDir, config.spoolDir);
  int savedLevel = logger.level();
  test::useLogDir(dir.path().c_str());
  Config::setText(config.spoolDir, (dir / "missing").c_str());
  test::setLogLevel(1);
  logger.open(false);
  store = nullptr;

  setUpServices();

  EXPECT_EQ(nullptr, store);
  EXPECT_NE(nullptr, accounts);
  ASSERT_NE(nullptr, drives);
  EXPECT_NE(nullptr, drives->writerQueue());
  EXPECT_NE(nullptr, drives->readerQueue());
  std::string log = test::readFile(dir / "log");
  EXPECT_TRUE(std::regex_search(log, std::regex("L1 CD-writer used: \"[^\"\n]*\"\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(" L1 spoolDir does not exist\n"))) << log;

  test::setLogLevel(savedLevel);
  test::useLogDir(savedLogDir);
  Config::setText(config.spoolDir, savedSpoolDir);
  Config::setText(savedLogDir, nullptr);
  Config::setText(savedSpoolDir, nullptr);
}

}  // namespace
}  // namespace vel
