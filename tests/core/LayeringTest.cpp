// The include arrows between the source folders point down the layers
// (core, config, store, burn, audio, protocol, web, daemon): every
// '#include "folder/..."' of a file names its own folder or one below it,
// without exception. The store, the web pages and the burning engine read
// the server's settings only through what they are handed: no file in
// store/ or web/ names the global configuration object, except the one
// line that hands it to the web side's status object, and none in burn/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// The file's text with comments and string and character literals blanked
// out, so that only code is searched.
std::string codeOfFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex kNotCode(R"(//[^\n]*|/\*[\s\S]*?\*/|"(\\.|[^"\\\n])*"|'(\\.|[^'\\\n])*')");
  return std::regex_replace(text, kNotCode, " ");
}

TEST(LayeringTest, StoreAndWebReadNoGlobalSettings) {
  namespace fs = std::filesystem;
  fs::path source = fs::path(VEL_SOURCE_DIR) / "src";
  // `config` as a name of its own: not a member (x.config, x->config,
  // Status::config), not the accessor config(), not part of a longer name.
  std::regex global("(^|[^A-Za-z0-9_.>:])config([^A-Za-z0-9_(]|$)");
  int files = 0;
  for (const char* layer : {"store", "web"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(source / layer)) {
      std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cpp") continue;
      files++;
      std::string file = std::string(layer) + "/" + entry.path().filename().string();
      std::string code = codeOfFile(entry.path());
      auto uses =
          std::distance(std::sregex_iterator(code.begin(), code.end(), global), std::sregex_iterator());
      // web/Status.cpp: "Status status(config);", where the web side is handed it.
      EXPECT_EQ(file == "web/Status.cpp" ? 1 : 0, uses) << file << " names the global configuration";
    }
  }
  EXPECT_GT(files, 20) << "no sources found under " << source;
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
