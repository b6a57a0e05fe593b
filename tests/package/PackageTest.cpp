// The Debian package: built with cpack from the build tree, it holds
// exactly what `cmake --install` puts into the standard layout (the
// programs under /usr, /etc/Velserver, the spool, log and home folders,
// the systemd unit, the logrotate snippet, the manual pages), depends on
// the Debian tool packages and carries its maintainer scripts.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/Version.h"
#include "client/ClientFixture.h"

namespace vel::test {
namespace {

// The paths of a `dpkg-deb -c` listing ("./usr/bin/x -> y" gives
// "/usr/bin/x"; the root "./" is left out).
std::set<std::string> listedPaths(const std::string& listing) {
  std::set<std::string> paths;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find(" ./");
    if (start == std::string::npos) continue;
    std::string path = line.substr(start + 2);
    size_t arrow = path.find(" -> ");
    if (arrow != std::string::npos) path.erase(arrow);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") paths.insert(path);
  }
  return paths;
}

int run(const std::vector<std::string>& words, const TempDir& dir,
        const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  return runProgram(words, environment, dir / "out", dir / "err", 300000);
}

TEST(Package, HoldsTheInstalledLayoutAndItsDependencies) {
  TempDir work;
  ASSERT_EQ(run({VEL_CPACK, "-G", "DEB", "--config", VEL_BUILD_DIR "/CPackConfig.cmake", "-B",
                 work / "package"},
                work),
            0)
      << readFile(work / "out") << readFile(work / "err");
  std::string deb = work / std::string("package/velserver_") + kProgramVersion + "_amd64.deb";
  ASSERT_TRUE(fileExists(deb)) << readFile(work / "out");

  ASSERT_EQ(run({VEL_CMAKE, "--install", VEL_BUILD_DIR, "--prefix", "/usr"}, work,
                {{"DESTDIR", work / "root"}}),
            0)
      << readFile(work / "err");
  std::set<std::string> installed;
  for (const auto& entry : treeOf(work / "root")) installed.insert(entry.first);

  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-c", deb}, work), 0);
  std::set<std::string> packaged = listedPaths(readFile(work / "out"));
  EXPECT_EQ(packaged, installed);
  for (const char* path :
       {"/usr/sbin/Velserver", "/usr/bin/Velclient", "/usr/bin/setScheduler", "/usr/bin/Velverify",
        "/usr/bin/Velemu", "/usr/bin/cdrecord-dummy", "/usr/share/velserver/config.eg",
        "/etc/Velserver", "/var/spool/Velserver", "/var/log/Velserver", "/home/Velserver",
        "/lib/systemd/system/Velserver.service", "/etc/logrotate.d/velserver",
        "/usr/share/man/man8/Velserver.8.gz", "/usr/share/man/man1/Velclient.1.gz"}) {
    EXPECT_TRUE(packaged.count(path)) << path;
  }

  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, work), 0);
  std::string depends = readFile(work / "out");
  for (const char* tool : {"wodim", "genisoimage", "cdrdao", "growisofs", "sox", "mpg123",
                           "vorbis-tools", "libcrypt1"}) {
    EXPECT_NE(depends.find(tool), std::string::npos) << tool << " in " << depends;
  }
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-I", deb}, work), 0);
  std::string info = readFile(work / "out");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_NE(info.find(script), std::string::npos) << script;
  }
}

}  // namespace
}  // namespace vel::test
