// The template steps on any page and any shared parts: the bytes are
// split at NUL bytes into the page template, the English and the German
// message file, the shared head/header/footer part, the Accept-Language
// entries and the Host header. The files go into the private
// configuration directory, where the page filling reads them; then the
// page is filled as for a request, and the text helpers run on the same
// texts. Checks the helpers' promises: an escaped text holds no markup
// character, and a replacement changes the length by exactly the
// replaced occurrences.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "config/Config.h"
#include "core/BufferedInputStream.h"
#include "core/String.h"
#include "web/HTTPRequest.h"
#include "web/Template.h"

using namespace vel;

namespace {

enum Part { kPage, kMessages, kMessagesDe, kShared, kLanguages, kHost, kParts };

std::vector<std::string> partsOf(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(kParts);
  size_t part = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\0' && part + 1 < kParts) {
      part++;
    } else {
      parts[part] += static_cast<char>(data[i]);
    }
  }
  return parts;
}

void writeContent(const char* name, const std::string& text) {
  fuzz::asFile(reinterpret_cast<const uint8_t*>(text.data()), text.size(), name);
}

// A request for "/" as a browser sends it, with the fuzzed host and
// languages.
HTTPRequest requestFor(const std::vector<std::string>& parts) {
  static const char kHead[] = "GET / HTTP/1.0\r\n\r\n";
  BufferedInputStream input(fuzz::asDescriptor(reinterpret_cast<const uint8_t*>(kHead), strlen(kHead)), 4096);
  HTTPRequest request(&input);
  request.host = parts[kHost].c_str();
  const std::string& languages = parts[kLanguages];
  size_t start = 0;
  while (start < languages.size()) {
    size_t end = languages.find_first_of(" ,", start);
    if (end == std::string::npos) end = languages.size();
    if (end > start) request.languages.add(languages.substr(start, end - start).c_str());
    start = end + 1;
  }
  return request;
}

void checkHelpers(const std::vector<std::string>& parts) {
  std::unique_ptr<String> escaped(escapeHTML(parts[kHost].c_str()));
  if (strpbrk(escaped->c_str(), "<>\"'") != nullptr) abort();
  std::string page = parts[kPage];
  const std::string& pattern = parts[kHost];
  const std::string& replacement = parts[kShared];
  size_t before = page.size();
  int count = replaceAll(page, pattern.c_str(), replacement);
  size_t patternLength = strlen(pattern.c_str());
  if (page.size() + count * patternLength != before + count * replacement.size()) abort();
  std::unique_ptr<String> padded(zeroPad(static_cast<int>(before) - 100, static_cast<int>(pattern.size() % 40)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = partsOf(data, size);
  writeContent("messages", parts[kMessages]);
  writeContent("messages_de", parts[kMessagesDe]);
  writeContent("head", parts[kShared]);
  writeContent("header", parts[kShared]);
  writeContent("footer", parts[kShared]);
  HTTPRequest request = requestFor(parts);
  std::string page = parts[kPage];
  int interval = parts[kLanguages].size() % 2 == 1 ? 30 : 0;
  fuzz::tolerating([&] { fillTemplate(page, request, interval); });
  checkHelpers(parts);
  return 0;
}
