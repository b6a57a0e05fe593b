// A command client logged in with an account of its own: the tests that
// check whose sessions survive a fault need sessions named as they ask,
// which anonymous clients do not get. Header only; used by the test
// thread that makes the client.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"

namespace vel::test {

// Writes the account "u" (password "pw") into `accountsFile` and returns a
// client connected to `port`, greeted and logged in as "u" (protocol 3).
inline std::unique_ptr<CommandClient> loggedInClient(const std::string& accountsFile, int port) {
  std::unique_ptr<String> password(Accounts::encrypt("pw"));
  writeFile(accountsFile, std::string("u:") + password->c_str() + ":u@example.org\n");
  auto client = std::make_unique<CommandClient>(port);
  EXPECT_EQ(client->open().back(), "OK connected");
  EXPECT_EQ(client->last("setProtocol 3"), "OK ");
  EXPECT_EQ(client->last("login u pw"), "OK LOGIN completed");
  return client;
}

}  // namespace vel::test
