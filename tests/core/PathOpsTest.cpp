/*
 * Checks the path helpers against real files: trimming slashes, looking a program up in PATH,
 * creating nested directories and removing trees. Each test that touches the disk builds its files
 * in a temporary folder of its own and compares the outcome there. The lookup also depends on PATH
 * and the working directory, which belong to the whole process, so a guard object restores both
 * after each row.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "core/PathOps.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

using test::TempDir;
using test::fileExists;
using test::writeFile;

// Takes ownership of the String a helper returns and deletes it once the text has been copied out.
std::string text(String* s) {
  std::unique_ptr<String> owned(s);
  return owned->c_str();
}

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, so a
// missing directory fails a comparison with 0700.
mode_t modeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets PATH (or removes it) and the working directory for one test, and
// puts both back afterwards.
class Environment {
 public:
  Environment() {
    const char* path = getenv("PATH");
    // An unset PATH and an empty one are different states; this flag tells the destructor whether
    // to set the variable or remove it.
    hadPath_ = path != nullptr;
    // Copied, because the text getenv points to may change once the test sets PATH.
    if (hadPath_) path_ = path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
  }
  ~Environment() {
    if (hadPath_) {
      setenv("PATH", path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    // A destructor cannot return an error, and later tests would run in the wrong directory, so
    // the failure is recorded here.
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  }

 private:
  bool hadPath_;
  std::string path_;
  std::string cwd_;
};

TEST(PathOpsTest, ToPathRemovesTrailingSlashesKeepingOne) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/var/log/", "/var/log"}, {"/var//", "/var"}, {"/", "/"}, {"///", "/"},
               {"a", "a"},                {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(c.out, text(toPath(c.in))) << "input " << c.in;
}

TEST(PathOpsTest, FindInPath) {
  TempDir dir;
  std::string first = dir / "first";
  std::string second = dir / "second";
  std::string current = dir / "current";
  for (const std::string& d : {first, second, current}) mkdir(d.c_str(), 0755);
  writeFile(first + "/both", "");
  writeFile(second + "/both", "");
  writeFile(second + "/only2", "");
  writeFile(current + "/here", "");
  // The current directory as the system names it (the temporary folder
  // may lie below a symbolic link).
  char* real = realpath(current.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string here = real;
  // realpath allocated this buffer with malloc, so free releases it, after the copy above.
  free(real);

  // The first directory in PATH order wins, as the two orders of "both" show. A name with a slash
  // is returned unchanged, even "sub/both", which exists nowhere, and so is a name that is not
  // found. An empty entry, in the middle or at the end, means the current directory.
  struct Case {
    const char* name;
    std::string path;  // "-" removes PATH
    std::string expected;
  } cases[] = {
      {"only2", first + ":" + second, second + "/only2"},
      {"both", second + ":" + first, second + "/both"},
      {"both", first + ":" + second, first + "/both"},
      {"missing", first + ":" + second, "missing"},
      {"sub/both", first, "sub/both"},
      {"/bin/sh", first, "/bin/sh"},
      // Relative entries are taken from the current directory: the
      // program found does not change with the directory it runs in.
      {"here", first + "::" + second, here + "/here"},
      {"here", first + ":", here + "/here"},
      {"here", first + ":.:" + second, here + "/here"},
      {"only2", "../second", here + "/../second/only2"},
      {"here", first, "here"},
      {"only2", "-", "only2"},
  };
  for (const Case& c : cases) {
    // Made before the directory and PATH change, and destroyed at the end of each pass, so no row
    // sees the settings of another.
    Environment restore;
    ASSERT_EQ(0, chdir(current.c_str()));
    if (c.path == "-") {
      unsetenv("PATH");
    } else {
      setenv("PATH", c.path.c_str(), 1);
    }
    EXPECT_EQ(c.expected, text(findInPath(c.name))) << "name " << c.name << ", PATH " << c.path;
  }
}

TEST(PathOpsTest, MakeDirectories) {
  TempDir dir;
  std::string existing = dir / "existing";
  mkdir(existing.c_str(), 0755);
  writeFile(dir / "file", "x");

  // An existing directory counts as success, but a plain file does not, whether it is the last
  // name or stands in the middle. Doubled and trailing slashes are accepted.
  struct Case {
    std::string path;
    bool result;
    std::vector<std::string> made;  // directories that must exist, mode 0700
  } cases[] = {
      {dir / "a/b/c", true, {dir / "a", dir / "a/b", dir / "a/b/c"}},
      {dir / "d//e/", true, {dir / "d", dir / "d/e"}},
      {existing + "/f", true, {existing + "/f"}},
      {existing, true, {}},
      {dir / "file/g", false, {}},
      {dir / "file", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, makeDirectories(c.path.c_str())) << c.path;
    for (const std::string& made : c.made) EXPECT_EQ(0700u, modeOf(made)) << made;
  }
  EXPECT_EQ(0755u, modeOf(existing)) << "an existing directory keeps its mode";
}

TEST(PathOpsTest, RemoveTreeRemovesEverythingBelowButFollowsNoLink) {
  TempDir dir;
  std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0755);
  writeFile(outside + "/keep", "x");
  std::string root = dir / "root";
  ASSERT_TRUE(makeDirectories((root + "/d/e").c_str()));
  writeFile(root + "/f", "x");
  writeFile(root + "/d/g", "x");
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (dir / "toplink").c_str()));
  writeFile(dir / "plain", "x");

  removeTree(root.c_str());
  // With the slash at the end the system would resolve the link to the directory behind it; the
  // link itself has to go and its target stay.
  removeTree((dir / "toplink/").c_str());
  removeTree((dir / "plain").c_str());
  // Removing what does not exist must pass quietly.
  removeTree((dir / "missing").c_str());

  EXPECT_FALSE(fileExists(root));
  EXPECT_FALSE(fileExists(dir / "toplink"));
  EXPECT_FALSE(fileExists(dir / "plain"));
  EXPECT_TRUE(fileExists(outside + "/keep")) << "a link's target must survive";
}

TEST(PathOpsTest, RemoveTreeRefusesDotNamesThatWouldEmptyADirectory) {
  TempDir dir;
  std::string sub = dir / "sub";
  ASSERT_TRUE(makeDirectories((sub + "/inner").c_str()));
  writeFile(sub + "/inner/keep", "x");
  // Each of these ends in a dot name, with or without a slash: "inner/.." is really sub itself,
  // and removing it would take the file checked below along.
  for (const std::string& path : {sub + "/.", sub + "/./", sub + "/inner/..", sub + "/inner/../"}) {
    removeTree(path.c_str());
    EXPECT_TRUE(fileExists(sub + "/inner/keep")) << path;
  }
  removeTree((sub + "/inner/../inner").c_str());
  EXPECT_FALSE(fileExists(sub + "/inner")) << "a path through \"..\" to a real name is removed";
}

}  // namespace
}  // namespace vel
