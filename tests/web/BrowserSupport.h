// Headless Chromium for the page tests: finds the browser on PATH, runs it
// with a fresh profile and without network side traffic, and returns what
// a person would read on the rendered page (the page printed to PDF and
// turned into text by pdftotext), keeping a screenshot as a test artifact
// in the build tree. Programs run with their arguments as separate words,
// never through a shell. One test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/ServerFixture.h"

namespace vel::test {

// The directory where the page tests keep their screenshots.
inline std::string artifactDir() {
  std::string dir = std::string(VEL_BUILD_DIR) + "/tests/web/artifacts";
  mkdir((std::string(VEL_BUILD_DIR) + "/tests").c_str(), 0755);
  mkdir((std::string(VEL_BUILD_DIR) + "/tests/web").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  return dir;
}

// The full path of `program` found on PATH, or "".
inline std::string onPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string list = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string candidate = list.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs `words` with its output dropped; its exit status, or -1 when it
// did not end within `timeoutMs` (it is killed then).
inline int runQuietly(const std::vector<std::string>& words, int timeoutMs = 60000) {
  // A group of its own: the browser's helper processes end with it.
  ChildProgram child;
  if (!child.start(words, {}, {}, true)) return -1;
  return child.wait(timeoutMs);
}

// What HTML Tidy finds wrong in `page`, errors and warnings, one a line
// (only the advice to give every table a summary is left out), or "tidy
// not found".
inline std::string htmlErrors(const std::string& page) {
  std::string tidy = onPath("tidy");
  if (tidy.empty()) return "tidy not found";
  TempDir work;
  writeFile(work / "page.html", page);
  runQuietly({tidy, "-q", "-e", "-f", work / "errors.txt", work / "page.html"});
  std::string errors;
  std::string all = readFile(work / "errors.txt");
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    bool problem = line.find("Error:") != std::string::npos || line.find("Warning:") != std::string::npos;
    if (problem && line.find("lacks \"summary\" attribute") == std::string::npos) errors += line + "\n";
    start = end + 1;
  }
  return errors;
}

// The text with every run of blanks and tabs made one blank, so the
// columns of a rendered table compare as words.
inline std::string oneBlank(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

class Browser {
 public:
  Browser() : chromium_(onPath("chromium")), pdftotext_(onPath("pdftotext")) {}
  bool available() const { return !chromium_.empty() && !pdftotext_.empty(); }

  // Loads `url` in a window `width` pixels wide and saves a screenshot as
  // artifactDir()/name.png; the browser asks for `languages` when given.
  // True when the file was written.
  bool screenshot(const std::string& url, const std::string& name, int width = 1000, int height = 1400,
                  const std::string& languages = "") {
    std::string file = artifactDir() + "/" + name + ".png";
    unlink(file.c_str());
    TempDir profile;
    std::vector<std::string> words = command(profile);
    if (!languages.empty()) words.push_back("--accept-lang=" + languages);
    words.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
    words.push_back("--screenshot=" + file);
    words.push_back(url);
    runQuietly(words);
    struct stat info;
    return stat(file.c_str(), &info) == 0 && info.st_size > 1000;
  }

  // The text of the rendered page as printed, or "" when it failed. The
  // browser asks for the pages in `languages` (Accept-Language) when
  // given.
  std::string renderedText(const std::string& url, const std::string& languages = "") {
    TempDir out;
    std::vector<std::string> words = command(out);
    if (!languages.empty()) words.push_back("--accept-lang=" + languages);
    words.push_back("--no-pdf-header-footer");
    words.push_back("--print-to-pdf=" + (out / "page.pdf"));
    words.push_back(url);
    if (runQuietly(words) != 0) return "";
    runQuietly({pdftotext_, "-layout", out / "page.pdf", out / "page.txt"});
    return readFile(out / "page.txt");
  }

 private:
  // Every run gets a new, empty profile in `profile`.
  std::vector<std::string> command(const TempDir& profile) {
    std::vector<std::string> words = {chromium_,
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + (profile / "profile")};
    if (geteuid() == 0) words.push_back("--no-sandbox");
    return words;
  }

  std::string chromium_;
  std::string pdftotext_;
};

}  // namespace vel::test
