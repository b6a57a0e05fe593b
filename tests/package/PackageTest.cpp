// The Debian packages: built with cpack from the build tree, velserver
// holds exactly what `cmake --install --component server` puts into the
// standard layout (the programs under /usr, /etc/Velserver with its
// conffiles, the spool and log folders, the systemd unit, the logrotate
// snippet, the manual pages, copyright and changelog), depends on the
// Debian tool packages and carries its maintainer scripts;
// velserver-emulator holds the drive emulator and its tool names. Debian's
// own checker, lintian, reports neither errors nor warnings on either. The
// copyright file carries the notice and the licence the packager set.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "client/ClientFixture.h"
#include "core/Version.h"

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

// Both packages, built once for the tests of this file.
class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    built_ = run({VEL_CPACK, "-G", "DEB", "--config", VEL_BUILD_DIR "/CPackConfig.cmake", "-B",
                  *work_ / "package"},
                 *work_) == 0;
    buildLog_ = readFile(*work_ / "out") + readFile(*work_ / "err");
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  static std::string deb(const std::string& name) {
    return *work_ / ("package/" + name + "_" + kProgramVersion + "_amd64.deb");
  }
  // What `dpkg-deb` prints with `option` for the package.
  static std::string dpkgDeb(const std::string& option, const std::string& package, const TempDir& dir) {
    EXPECT_EQ(run({"/usr/bin/dpkg-deb", option, deb(package)}, dir), 0) << package;
    return readFile(dir / "out");
  }
  static std::set<std::string> installed(const std::string& component, const TempDir& dir) {
    EXPECT_EQ(run({VEL_CMAKE, "--install", VEL_BUILD_DIR, "--prefix", "/usr", "--component", component}, dir,
                  {{"DESTDIR", dir / component}}),
              0)
        << readFile(dir / "err");
    std::set<std::string> paths;
    for (const auto& entry : treeOf(dir / component)) paths.insert(entry.first);
    return paths;
  }

  static TempDir* work_;
  static bool built_;
  static std::string buildLog_;
};

TempDir* Packages::work_ = nullptr;
bool Packages::built_ = false;
std::string Packages::buildLog_;

TEST_F(Packages, HoldTheInstalledLayoutAndTheirDependencies) {
  ASSERT_TRUE(built_) << buildLog_;
  TempDir dir;
  struct Case {
    const char* package;
    const char* component;
    std::vector<const char*> paths;
    std::vector<const char*> depends;
  };
  const Case cases[] = {
      {"velserver",
       "server",
       {"/usr/sbin/Velserver", "/usr/bin/Velclient", "/usr/bin/setScheduler", "/usr/bin/Velverify",
        "/usr/share/velserver/config.eg", "/etc/Velserver", "/etc/Velserver/status.html",
        "/var/spool/Velserver", "/var/log/Velserver", "/lib/systemd/system/Velserver.service",
        "/etc/logrotate.d/velserver", "/usr/share/man/man8/Velserver.8.gz",
        "/usr/share/man/man1/Velclient.1.gz", "/usr/share/man/man8/setScheduler.8.gz",
        "/usr/share/man/man1/Velverify.1.gz", "/usr/share/doc/velserver/copyright",
        "/usr/share/doc/velserver/changelog.gz"},
       {"wodim", "genisoimage", "cdrdao", "growisofs", "sox", "mpg123", "vorbis-tools", "libcrypt1",
        "adduser"}},
      {"velserver-emulator",
       "emulator",
       {"/usr/bin/Velemu", "/usr/bin/cdrecord-dummy", "/usr/bin/mkisofs-dummy", "/usr/bin/Velverify-dummy",
        "/usr/share/man/man1/Velemu.1.gz", "/usr/share/man/man1/cdrecord-dummy.1.gz",
        "/usr/share/doc/velserver-emulator/copyright"},
       {"velserver (= ", "genisoimage"}},
  };
  std::set<std::string> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    std::set<std::string> packaged = listedPaths(dpkgDeb("-c", c.package, dir));
    EXPECT_EQ(packaged, installed(c.component, dir));
    for (const char* path : c.paths) EXPECT_TRUE(packaged.count(path)) << path;
    for (const std::string& path : packaged) {
      EXPECT_NE(path.rfind("/home", 0), 0u) << path;
      // A folder both hold (/usr, /usr/bin, ...) is fine; a file is not.
      if (all.count(path) && path.find('.') != std::string::npos) ADD_FAILURE() << "in both: " << path;
    }
    all.insert(packaged.begin(), packaged.end());
    std::string depends = dpkgDeb("-f", c.package, dir);
    for (const char* name : c.depends)
      EXPECT_NE(depends.find(name), std::string::npos) << name << " in " << depends;
  }
  EXPECT_EQ(listedPaths(dpkgDeb("-c", "velserver", dir)).count("/usr/bin/Velemu"), 0u);

  // The server package's scripts, and every file under /etc a conffile.
  std::string info = dpkgDeb("-I", "velserver", dir);
  for (const char* script : {"postinst", "prerm", "postrm", "conffiles"}) {
    EXPECT_NE(info.find(script), std::string::npos) << script;
  }
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-e", deb("velserver"), dir / "control"}, dir), 0);
  std::string conffiles = readFile(dir / "control/conffiles");
  std::set<std::string> serverPaths = listedPaths(dpkgDeb("-c", "velserver", dir));
  // A folder is a path that another path lies in (the browser client's
  // /etc/Velserver/Quillon and its i18n).
  auto isFolder = [&](const std::string& path) {
    for (const std::string& other : serverPaths) {
      if (other.rfind(path + "/", 0) == 0) return true;
    }
    return false;
  };
  for (const std::string& path : serverPaths) {
    bool file = path.rfind("/etc/", 0) == 0 && !isFolder(path);
    if (file) {
      EXPECT_NE(conffiles.find(path + "\n"), std::string::npos) << path << " not in\n" << conffiles;
    }
  }
}

TEST_F(Packages, LintianFindsNoErrorsAndNoWarnings) {
  if (access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is needed (scripts/packages.txt)";
  ASSERT_TRUE(built_) << buildLog_;
  TempDir dir;
  for (const char* package : {"velserver", "velserver-emulator"}) {
    run({"/usr/bin/lintian", "--tag-display-limit", "0", deb(package)}, dir);
    std::istringstream lines(readFile(dir / "out"));
    std::string line, findings;
    while (std::getline(lines, line)) {
      if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) findings += line + "\n";
    }
    EXPECT_EQ(findings, "") << package;
    // lintian ran and looked at the package (it exits 0 or 1 by its findings).
    EXPECT_EQ(readFile(dir / "err").find("error"), std::string::npos) << readFile(dir / "err");
  }
}

TEST_F(Packages, ServerManualPageListsTheSettingsFromTheServersTables) {
  ASSERT_TRUE(built_) << buildLog_;
  TempDir dir;
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-x", deb("velserver"), dir / "root"}, dir), 0);
  ASSERT_EQ(run({"/usr/bin/gzip", "-d", "-k", dir / "root/usr/share/man/man8/Velserver.8.gz"}, dir), 0);
  std::string page = readFile(dir / "root/usr/share/man/man8/Velserver.8");
  // The same text the server writes at its first start, the sample of the
  // package: each of its settings is on the page with its value.
  std::istringstream sample(readFile(dir / "root/usr/share/velserver/config.eg"));
  std::string line;
  int settings = 0;
  while (std::getline(sample, line)) {
    size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    settings++;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    size_t at = page.find(".TP\n.B " + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    std::string entry = page.substr(at, page.find("\n.", at + name.size() + 8) - at);
    std::string shown;
    for (char c : value) shown += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(entry.find(value.empty() ? "(empty)" : shown), std::string::npos) << entry;
  }
  EXPECT_GT(settings, 40);
  EXPECT_EQ(page.find("settings list"), std::string::npos);
  EXPECT_NE(page.find("SIGHUP"), std::string::npos);
}

// The copyright file as the packager's settings make it: the notice, and
// the licence referred to in /usr/share/common-licenses, carried as the
// text given, or said to be not stated yet; a licence that is neither
// common nor given as a text stops the configuration.
TEST(PackageCopyright, CarriesTheNoticeAndTheLicenceThePackagerSet) {
  TempDir dir;
  writeFile(dir / "licence.txt", "Do as you like; keep this notice.\n");
  struct Case {
    std::vector<std::string> settings;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{}, 0, "\n\nThe project has not stated a licence for them yet; this file will\nname it once it has.\n"},
      {{"-DLICENSE=GPL-2+"}, 0,
       "\n\nThey are distributed under the licence GPL-2+.\n\nOn Debian systems the complete text of this "
       "licence is in\n/usr/share/common-licenses/GPL-2.\n"},
      {{"-DLICENSE=Apache-2.0"}, 0, "\n/usr/share/common-licenses/Apache-2.0.\n"},
      {{"-DLICENSE=Own-1", "-DLICENSE_FILE=" + (dir / "licence.txt")}, 0,
       "under the licence Own-1,\nwhose text follows.\n\nDo as you like; keep this notice.\n"},
      {{"-DLICENSE=Own-1"}, 1, "name its"},
      {{"-DLICENSE=../GPL-2"}, 1, "name its"},
      {{"-DLICENSE=Own-1", "-DLICENSE_FILE=" + (dir / "missing")}, 1, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.empty() ? std::string("no licence") : c.settings.back());
    std::string output = dir / "copyright";
    unlink(output.c_str());
    std::vector<std::string> words = {VEL_CMAKE, "-DTEMPLATE=" VEL_SOURCE_DIR "/data/admin/copyright.in",
                                      "-DOUTPUT=" + output, "-DCOPYRIGHT=2027 Jane Roe"};
    words.insert(words.end(), c.settings.begin(), c.settings.end());
    words.insert(words.end(), {"-P", VEL_SOURCE_DIR "/data/admin/Copyright.cmake"});
    EXPECT_EQ(run(words, dir) == 0 ? 0 : 1, c.status) << readFile(dir / "err");
    if (c.status != 0) {
      EXPECT_FALSE(fileExists(output));
      EXPECT_NE(readFile(dir / "err").find(c.text), std::string::npos) << readFile(dir / "err");
      continue;
    }
    std::string text = readFile(output);
    EXPECT_NE(text.find("\nCopyright 2027 Jane Roe.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vel::test
