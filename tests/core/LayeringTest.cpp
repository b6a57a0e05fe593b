// The include arrows between the source folders point down the layers
// (core, config, store, burn, audio, protocol, web, daemon): every
// '#include "folder/..."' of a file names its own folder or one below it,
// without exception. And the burning engine reads the configuration only
// through what it is handed: no file in burn/ names the process-wide
// `config` object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace vel::test {
namespace {

const std::vector<std::string> kLayers = {"core", "config", "store", "burn", "audio", "protocol", "web", "daemon"};

int rankOf(const std::string& folder) {
  for (size_t i = 0; i < kLayers.size(); i++) {
    if (kLayers[i] == folder) return static_cast<int>(i);
  }
  return -1;
}

TEST(LayeringTest, IncludesPointDownTheLayers) {
  namespace fs = std::filesystem;
  fs::path source = fs::path(VEL_SOURCE_DIR) / "src";
  std::regex include("^\\s*#\\s*include\\s+\"([a-z]+)/");
  int files = 0;
  for (const std::string& layer : kLayers) {
    if (!fs::is_directory(source / layer)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(source / layer)) {
      std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cpp") continue;
      files++;
      std::string file = layer + "/" + entry.path().filename().string();
      std::ifstream in(entry.path());
      std::string line;
      std::smatch match;
      while (std::getline(in, line)) {
        if (!std::regex_search(line, match, include)) continue;
        std::string folder = match[1];
        int rank = rankOf(folder);
        if (rank < 0) continue;
        EXPECT_TRUE(rank <= rankOf(layer)) << file << " includes " << folder << "/";
      }
    }
  }
  EXPECT_GT(files, 50) << "no sources found under " << source;
}

// A line without its "//" comment and the insides of its string literals.
std::string codeOf(const std::string& line) {
  std::string code;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (!quoted && c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '\\' && quoted) {
      i++;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted || c == '"') code += c;
  }
  return code;
}

TEST(LayeringTest, TheBurningEngineReadsNoGlobalConfiguration) {
  namespace fs = std::filesystem;
  fs::path burn = fs::path(VEL_SOURCE_DIR) / "src" / "burn";
  std::regex global("(^|[^A-Za-z0-9_.>])config\\b");
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(burn)) {
    std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cpp") continue;
    files++;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
      if (line.find("#include") != std::string::npos) continue;
      EXPECT_FALSE(std::regex_search(codeOf(line), global))
          << "burn/" << entry.path().filename().string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(files, 10) << "no sources found under " << burn;
}

}  // namespace
}  // namespace vel::test
