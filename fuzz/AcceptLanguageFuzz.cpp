// The Accept-Language header value on any bytes: split into entries as
// the request head's tokenizer splits it (at blanks and commas), each
// entry added, then the language choices made from what was kept: the
// page variant, the client program's language and the translated texts,
// against a few language files of the private configuration directory.
// Checks what the entries promise: at most 20, in descending quality, a
// quality from 0 to 100, a lower-case language and an upper-case (or
// blank) country.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "FuzzInput.h"
#include "config/Config.h"
#include "web/AcceptLanguage.h"

using namespace vel;

namespace {

void writeFile(const std::string& path, const char* text) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  fputs(text, file);
  fclose(file);
}

// The page variants, message files and client translations the choices
// are made between; written once.
const std::string& languageFiles() {
  static const std::string directory = [] {
    std::string dir = config.configDir;
    mkdir((dir + "/Quillon").c_str(), 0755);
    mkdir((dir + "/Quillon/i18n").c_str(), 0755);
    writeFile(dir + "/Quillon/i18n/Messages_de.properties", "x=y\n");
    writeFile(dir + "/Quillon/i18n/Messages_fr_FR.properties", "x=y\n");
    writeFile(dir + "/page.html", "en");
    writeFile(dir + "/page_de.html", "de");
    writeFile(dir + "/page_en_GB.html", "en_GB");
    writeFile(dir + "/messages", "Status = Status\nGreeting = Hello \\\n world\n");
    writeFile(dir + "/messages_de", "Status = Zustand\n");
    return dir;
  }();
  return directory;
}

void checkEntries(const AcceptLanguage& languages) {
  if (languages.count() < 0 || languages.count() > AcceptLanguage::kMaxEntries) abort();
  for (int i = 0; i < languages.count(); i++) {
    const AcceptLanguage::Entry& entry = languages.entry(i);
    if (entry.quality < 0 || entry.quality > 100) abort();
    if (i > 0 && languages.entry(i - 1).quality < entry.quality) abort();
    for (char c : entry.language) {
      if (c < 'a' || c > 'z') abort();
    }
    bool blank = entry.country[0] == ' ' && entry.country[1] == ' ';
    for (char c : entry.country) {
      if (!blank && (c < 'A' || c > 'Z')) abort();
    }
    char name[8];
    languages.entryName(i, name);
    if (strlen(name) != (blank ? 2u : 5u)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = languageFiles();
  std::string value = fuzz::textOf(data, size);
  AcceptLanguage languages;
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of(" \t\r\n,", start);
    if (end == std::string::npos) end = value.size();
    if (end > start) languages.add(value.substr(start, end - start).c_str());
    start = end + 1;
  }
  checkEntries(languages);
  AcceptLanguage copy(languages);
  checkEntries(copy);
  fuzz::tolerating([&] { languages.loadLocalizedText((dir + "/page.html").c_str()); });
  languages.language();
  std::string page = "<i18n>Status</i18n> <i18n>Greeting</i18n> <i18n>none</i18n>";
  languages.translate(page);
  return 0;
}
