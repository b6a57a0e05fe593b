// The shared-service setup in this process: a spool store that cannot be
// made is logged by its own message and leaves the server without a store;
// a store that exists takes the limits the last reload found.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

#include "support/LogSettings.h"
#include "config/Config.h"
#include "core/Log.h"
#include "burn/Drives.h"
#include "daemon/Services.h"
#include "store/Store.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

// Runs setUpServices() with a spool directory that does not exist, then checks that the other
// services are still set up and reads the log file back for the message.
TEST(ServicesTest, AStoreThatCannotBeMadeIsLoggedByItsMessage) {
  test::TempDir dir;
  char* savedLogDir = nullptr;
  char* savedSpoolDir = nullptr;
  // The texts are copied, not just pointed to, because the configuration's own are replaced below
  // and must be put back at the end.
  Config::setText(savedLogDir, config.logDir);
  Config::setText(savedSpoolDir, config.spoolDir);
  int savedLevel = logger.level();
  test::useLogDir(dir.path().c_str());
  // Nothing creates this entry in the fresh temporary directory, so making the store has to fail.
  Config::setText(config.spoolDir, (dir / "missing").c_str());
  test::setLogLevel(1);
  logger.open(false);
  // With a store already in place, setUpServices() would keep it, as the next test shows, and not
  // try to make one.
  store = nullptr;

  setUpServices();

  EXPECT_EQ(nullptr, store);
  EXPECT_NE(nullptr, accounts);
  ASSERT_NE(nullptr, drives);
  EXPECT_NE(nullptr, drives->writerQueue());
  EXPECT_NE(nullptr, drives->readerQueue());
  std::string log = test::readFile(dir / "log");
  // The quoted name may be empty, so the check does not depend on a drive being found.
  EXPECT_TRUE(std::regex_search(log, std::regex("L1 CD-writer used: \"[^\"\n]*\"\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(" L1 spoolDir does not exist\n"))) << log;

  test::setLogLevel(savedLevel);
  test::useLogDir(savedLogDir);
  Config::setText(config.spoolDir, savedSpoolDir);
  Config::setText(savedLogDir, nullptr);
  Config::setText(savedSpoolDir, nullptr);
}

TEST(ServicesTest, AStoreThatExistsTakesTheNewLimits) {
  test::TempDir dir;
  std::string spool = dir / "spool";
  ASSERT_EQ(0, mkdir(spool.c_str(), 0700));
  char* savedLogDir = nullptr;
  char* savedSpoolDir = nullptr;
  Config::setText(savedLogDir, config.logDir);
  Config::setText(savedSpoolDir, config.spoolDir);
  int savedPerSession = config.maxMBytesPerSession;
  bool savedRemove = config.removeSessions;
  int savedLevel = logger.level();
  test::useLogDir(dir.path().c_str());
  test::setLogLevel(1);
  logger.open(false);
  Config::setText(config.spoolDir, spool.c_str());
  Store* built = new Store(StoreLimits::of(config));
  store = built;

  config.maxMBytesPerSession = 7;
  // Negating the saved value makes the new setting differ from the one the store was built with,
  // whatever that was.
  config.removeSessions = !savedRemove;
  // This directory exists, so the spool directory stays the old one because a store is in use, not
  // because the new path is missing.
  Config::setText(config.spoolDir, dir.path().c_str());
  setUpServices();

  EXPECT_EQ(built, store) << "the store in use stays";
  EXPECT_EQ(7, store->maxMBytesPerSession());
  EXPECT_EQ(!savedRemove, store->removesSessions());
  EXPECT_EQ(spool, store->getSpoolDir());
  std::string log = test::readFile(dir / "log");
  EXPECT_NE(std::string::npos, log.find("L1 Store: the new spoolDir takes effect at the next start\n")) << log;

  // Cleared before the delete so that the global never points to a destroyed store.
  store = nullptr;
  delete built;
  config.maxMBytesPerSession = savedPerSession;
  config.removeSessions = savedRemove;
  test::setLogLevel(savedLevel);
  test::useLogDir(savedLogDir);
  Config::setText(config.spoolDir, savedSpoolDir);
  Config::setText(savedLogDir, nullptr);
  Config::setText(savedSpoolDir, nullptr);
}

}  // namespace
}  // namespace vel
