// The content cache's memory of missing files: a file missed in a request
// is not asked for again while its folder stays as it was, yet every way
// of making it appear shows in the next request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "web/ContentCache.h"

namespace vel {
namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Whether the folder's last change lies kSettleSeconds or more back, so a
// file missed in it now is remembered.
bool settled(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return false;
  time_t now = time(nullptr);
  return now - info.st_mtim.tv_sec >= ContentCache::kSettleSeconds &&
         now - info.st_ctim.tv_sec >= ContentCache::kSettleSeconds;
}

ContentCache::Found lookUp(const std::string& path, std::string* text = nullptr) {
  ContentCache::RequestScope scope;
  std::shared_ptr<const CachedFile> file;
  ContentCache::Found found = ContentCache::get(path.c_str(), file);
  if (text != nullptr && file != nullptr) *text = file->text;
  return found;
}

TEST(ContentCache, AMissedFileShowsOnTheNextRequestHoweverItAppears) {
  std::string root = test::makeTempDir("content-cache-");
  ASSERT_FALSE(root.empty());
  writeText(root + "/elsewhere", "from elsewhere");
  const struct {
    const char* name;
    // Makes `folder`/page_de.html appear (or the folder holding it).
    std::function<void(const std::string& folder)> appear;
    // Done before the folder settles.
    std::function<void(const std::string& folder)> prepare;
  } cases[] = {
      {"created", [](const std::string& f) { writeText(f + "/page_de.html", "variant"); }, nullptr},
      {"renamed in",
       [&](const std::string& f) {
         writeText(root + "/moving", "variant");
         fs::rename(root + "/moving", f + "/page_de.html");
       },
       nullptr},
      {"hard link", [&](const std::string& f) { fs::create_hard_link(root + "/elsewhere", f + "/page_de.html"); },
       nullptr},
      {"symbolic link",
       [&](const std::string& f) { fs::create_symlink(root + "/elsewhere", f + "/page_de.html"); }, nullptr},
      // A link whose target is missing comes to life without its folder
      // changing.
      {"link target appears", [&](const std::string& f) { writeText(f + ".target", "variant"); },
       [](const std::string& f) { fs::create_symlink(f + ".target", f + "/page_de.html"); }},
      // The folder is replaced by another that holds the file.
      {"folder replaced",
       [](const std::string& f) {
         fs::rename(f, f + ".old");
         fs::create_directory(f);
         writeText(f + "/page_de.html", "variant");
       },
       nullptr},
  };
  std::vector<std::string> folders;
  for (const auto& c : cases) {
    folders.push_back(root + "/" + std::to_string(folders.size()));
    fs::create_directory(folders.back());
    if (c.prepare) c.prepare(folders.back());
  }
  // Waits until every folder has settled (a few seconds at most).
  time_t deadline = time(nullptr) + 10;
  bool all = false;
  while (!all && time(nullptr) < deadline) {
    all = true;
    for (const std::string& f : folders) all = all && settled(f);
    if (!all) usleep(100000);
  }
  ASSERT_TRUE(all) << "folders never settled";
  for (size_t i = 0; i < folders.size(); i++) {
    std::string path = folders[i] + "/page_de.html";
    EXPECT_EQ(ContentCache::Found::kMissing, lookUp(path)) << cases[i].name;
    // Missed again from memory.
    EXPECT_EQ(ContentCache::Found::kMissing, lookUp(path)) << cases[i].name;
    cases[i].appear(folders[i]);
    std::string text;
    EXPECT_EQ(ContentCache::Found::kText, lookUp(path, &text)) << cases[i].name;
    EXPECT_FALSE(text.empty()) << cases[i].name;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vel
