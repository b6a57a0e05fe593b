// Started as root, the server makes its set-user-ID tool copies only from a
// configuration and programs that nobody but root can change. Anything
// else (the configuration folder or file, or a tool, open to the server's
// user or to others) is refused: a configuration error on the status page
// and for every client, and no copy is made.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "protocol/CommandClient.h"
#include "support/ServerAnswers.h"
#include "support/ServerFixture.h"

namespace vel::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char* const kRefusal = "can be changed by someone other than root";

TEST(RootStartTest, AConfigurationOthersCanChangeIsRefused) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr || getgrnam("nogroup") == nullptr)
    GTEST_SKIP() << "needs root and the accounts nobody and nogroup";
  uid_t serverUser = nobody->pw_uid;
  struct Case {
    const char* name;
    std::function<void(const ServerProcess&)> loosen;
    const char* place;  // the place the refusal names, below the server's folder; null: accepted
  };
  // cdrecordPath set to `named`, a program kept in a folder of `mode`.
  auto toolIn = [](mode_t mode, const std::string& named) {
    return [mode, named](const ServerProcess& s) {
      ASSERT_EQ(0, mkdir((s.dir() / "tools").c_str(), 0755));
      ASSERT_EQ(0, chmod((s.dir() / "tools").c_str(), mode));
      writeFile(s.dir() / "tools/cdrecord", "#!/bin/sh\n");
      ASSERT_EQ(0, chmod((s.dir() / "tools/cdrecord").c_str(), 0755));
      ASSERT_EQ(0, mkdir((s.dir() / "bin").c_str(), 0755));
      ASSERT_EQ(0, symlink("../tools/cdrecord", (s.dir() / "bin/cdrecord").c_str()));
      writeFile(s.configPath(), readFile(s.configPath()) + "cdrecordPath = " + (s.dir() / named) + "\n");
    };
  };
  const Case cases[] = {
      {"root's layout", [](const ServerProcess&) {}, nullptr},
      {"root's tool in a sticky folder", toolIn(01777, "tools/cdrecord"), nullptr},
      {"folder of the server's user",
       [&](const ServerProcess& s) { ASSERT_EQ(0, chown((s.dir() / "etc").c_str(), serverUser, 0)); },
       "/etc"},
      {"group-writable file",
       [](const ServerProcess& s) { ASSERT_EQ(0, chmod(s.configPath().c_str(), 0664)); }, "/etc/config"},
      {"tool in a folder anyone may write", toolIn(0777, "tools/cdrecord"), "/tools"},
      {"tool reached through a link into such a folder", toolIn(0777, "bin/cdrecord"), "/tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.user = "nobody";
    setup.group = "nogroup";
    ServerProcess server(setup);
    // The server's own folders are its user's; the rest stays root's.
    ASSERT_EQ(0, chmod(server.dir().path().c_str(), 0755));
    for (const char* own : {"spool", "log", "home"})
      ASSERT_EQ(0, chown((server.dir() / own).c_str(), serverUser, -1));
    c.loosen(server);
    ASSERT_TRUE(server.startAndWaitReady()) << server.errors();
    std::string page = statusPage(server.port());
    struct stat copy;
    bool copied = stat((server.dir() / "home/bin/cdrecord").c_str(), &copy) == 0;
    if (c.place == nullptr) {
      EXPECT_FALSE(contains(page, kRefusal)) << page;
      EXPECT_TRUE(copied && (copy.st_mode & 07777) == 04710) << "no set-user-ID copy was made";
      continue;
    }
    EXPECT_TRUE(contains(page, kRefusal)) << page;
    EXPECT_TRUE(contains(page, "(" + server.dir().path() + c.place + ")")) << page;
    EXPECT_TRUE(contains(admission(server.port()), "ERR server configuration error - see http://"));
    EXPECT_FALSE(copied) << "a set-user-ID copy was made";
  }
}

}  // namespace
}  // namespace vel::test
