#include "config/ToolOutput.h"

#include <cstdio>
#include <cstring>

#include "core/Exception.h"

namespace vel {

namespace {

constexpr int kWordSize = 1024;

// "BD-RE" and "BD-W": Blu-ray writers name themselves so ("BD-RE BH16NS40")
// and hold none of the CD writers' words; a "BD-ROM" reader holds neither.
const char* const kWriterKeywords[] = {"CD-R", "CDR",       "CR",    "CW",   "RW",  "LTR",
                                       "MP-7", "PX-R",      "PX-W",  "CD-Writer", "BD-RE", "BD-W"};
const char* const kReaderOnlyKeywords[] = {"CDROM", "CD-ROM"};
// The inquiry's field names; "Identification" is how the installed
// cdrecord spells the product field.
const char* const kInquiryFields[] = {"Vendor_info", "Identifikation", "Identification", "Revision"};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

template <size_t N>
bool containsAny(const std::string& text, const char* const (&parts)[N]) {
  for (const char* part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

// What a version check says when the version line is missing, when the
// tool failed and when the line has no version.
struct VersionTexts {
  const char* cannotRun;
  const char* failed;
  const char* noVersion;
};

ToolVersion versionOf(const ToolOutput& output, const std::string* line, const VersionTexts& texts) {
  if (line == nullptr) throw new Exception("%s", texts.cannotRun);
  if (output.result != 0) throw new Exception("%s", texts.failed);
  char first[kWordSize];
  char second[kWordSize];
  if (sscanf(line->c_str(), "%1023s %1023s", first, second) != 2) throw new Exception("%s", texts.noVersion);
  return {std::string(first) + " " + second, *line};
}

// The first word matched by one of `forms` (sscanf patterns with exactly
// one %1023s or %1023[...] conversion and nothing assigned before it),
// or "" when no form matches.
template <size_t N>
std::string scanWord(const std::string& line, const char* const (&forms)[N]) {
  char word[kWordSize];
  for (const char* form : forms) {
    if (sscanf(line.c_str(), form, word) == 1) return word;
  }
  return "";
}

// The last word of any line that matches one of `forms`.
template <size_t N>
std::string lastVersion(const ToolOutput& output, const char* const (&forms)[N]) {
  std::string version;
  for (const std::string& line : output.lines) {
    std::string word = scanWord(line, forms);
    if (!word.empty()) version = word;
  }
  return version;
}

// The 16 characters after the third quote of a scan line.
std::string productOf(const std::string& line) {
  const char* product = line.c_str();
  for (int quotes = 0; quotes < 3 && product != nullptr; quotes++) {
    product = strchr(product, '\'');
    if (product != nullptr) product++;
  }
  return product != nullptr ? std::string(product).substr(0, 16) : "";
}

}  // namespace

ToolVersion parseMkisofsVersion(const ToolOutput& output) {
  const std::string* versionLine = nullptr;
  for (const std::string& line : output.lines) {
    if (!contains(line, ".mkisofsrc")) {
      versionLine = &line;
      break;
    }
  }
  return versionOf(output, versionLine,
                   {"Cannot run mkisofs", "Error running mkisofs -version", "Cannot get the version of mkisofs"});
}

ToolVersion parseCdrecordVersion(const ToolOutput& output) {
  const std::string* versionLine = output.lines.empty() ? nullptr : &output.lines[0];
  return versionOf(output, versionLine,
                   {"can't run cdrecord", "error running cdrecord -version", "can't get version of cdrecord"});
}

bool offersGracetime(const ToolOutput& output) {
  for (const std::string& line : output.lines) {
    if (contains(line, "gracetime=#")) return true;
  }
  return false;
}

bool parseGrowisofsVersion(const std::string& line, int* major, int* minor) {
  return sscanf(line.c_str(), "growisofs %d.%d", major, minor) == 2 ||
         sscanf(line.c_str(), "* %*s by %*[^,], version %d.%d", major, minor) == 2;
}

std::string parseMpg123Version(const ToolOutput& output) {
  // The short form, and the installed mpg123's "\tversion 1.31.2; ...".
  static const char* const kForms[] = {"Version %1023s", " version %1023[^; ]"};
  return lastVersion(output, kForms);
}

std::string parseOgg123Version(const ToolOutput& output) {
  static const char* const kForms[] = {"%*1023s %1023[^:]"};
  return lastVersion(output, kForms);
}

std::string parseSoxVersion(const ToolOutput& output) {
  // The short form, and the installed sox's "sox:      SoX v14.4.2".
  static const char* const kForms[] = {"%*[^:]: Version %1023s", "%*[^:]: SoX v%1023s"};
  return lastVersion(output, kForms);
}

std::vector<ScannedDrive> parseScanbus(const ToolOutput& output) {
  std::vector<ScannedDrive> drives;
  for (const std::string& line : output.lines) {
    if (!contains(line, "CD-ROM") && !contains(line, "WORM")) continue;
    ScannedDrive drive;
    drive.line = line;
    int bus;
    int target;
    int lun;
    if (sscanf(line.c_str(), " %d,%d,%d", &bus, &target, &lun) == 3) {
      drive.specification = std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
    }
    drive.product = productOf(line);
    drive.isWriter = containsAny(drive.product, kWriterKeywords) && !containsAny(drive.product, kReaderOnlyKeywords);
    drives.push_back(drive);
  }
  return drives;
}

std::string parseInquiry(const ToolOutput& output) {
  std::string description;
  for (const std::string& line : output.lines) {
    char field[kWordSize];
    char value[kWordSize];
    if (sscanf(line.c_str(), "%1023s : '%1023s", field, value) != 2) continue;
    for (const char* known : kInquiryFields) {
      if (strcmp(field, known) == 0) description += std::string(value) + " ";
    }
  }
  if (description.size() >= 2 && description.compare(description.size() - 2, 2, "' ") == 0) {
    description.erase(description.size() - 2);
  }
  return description;
}

}  // namespace vel
