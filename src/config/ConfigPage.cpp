// The configuration written out: the page "config.html" and the default
// configuration file from one table of lines (ConfigPage), and Config's
// page operations and default files (greeting, reservation text) built
// on it.
#include "config/ConfigPage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "core/Boolean.h"
#include "core/Handles.h"
#include "core/Integer.h"
#include "core/PrintWriter.h"

namespace vel {

namespace {

struct PageRow {
  enum Kind {
    kSection,   // section title
    kItem,      // registered item, printed by the class of its value
    kDVDItem,   // registered item, only when DVDSupport is on
    kPlain,     // plain flag, number or text field
    kFileOnly,  // plain text, in the file form only
    kPort,      // statusPortNo
    kAuto,      // maxOpenSessions: always "auto"
    kReaders,   // the reader list
    kWriters,   // the writer list
    kSample,    // a commented sample line
    kOptional,  // a text when set, else its commented sample
  };
  Kind kind;
  const char* name;
  bool Config::*flag = nullptr;
  int Config::*number = nullptr;
  char* Config::*text = nullptr;
  const char* sample = nullptr;
};

using C = Config;
using R = PageRow;

const PageRow kPage[] = {
    {R::kSection, "# 1. Features"},
    {R::kItem, "audioCDSupport"},
    {R::kPlain, "burnProof", &C::burnProof},
    {R::kItem, "cdrdao"},
    {R::kPlain, "copySupport", &C::copySupport},
    {R::kPlain, "imageOnTheFly", &C::imageOnTheFly},
    {R::kPlain, "laser", &C::laser},
    {R::kPlain, "MP3decoding", &C::MP3decoding},
    {R::kItem, "simulation"},
    {R::kPlain, "verify", &C::verify},
    {R::kSection, "# 2. Server"},
    {R::kFileOnly, "group", nullptr, nullptr, &C::group},
    {R::kFileOnly, "user", nullptr, nullptr, &C::user},
    {R::kItem, "portNo"},
    {R::kPort, "statusPortNo"},
    {R::kPlain, "maxOpenConnections", nullptr, &C::maxOpenConnections},
    {R::kPlain, "maxIdleSeconds", nullptr, &C::maxIdleSeconds},
    {R::kPlain, "maxHTTPConnections", nullptr, &C::maxHTTPConnections},
    {R::kItem, "webSocketOrigins"},
    {R::kSection, "# 3. Directories"},
    {R::kOptional, "accountsDir", nullptr, nullptr, &C::accountsDir, "/var/lib/Velserver"},
    {R::kItem, "exportDir"},
    {R::kPlain, "homeDir", nullptr, nullptr, &C::homeDir},
    {R::kPlain, "logDir", nullptr, nullptr, &C::logDir},
    {R::kPlain, "spoolDir", nullptr, nullptr, &C::spoolDir},
    {R::kSection, "# 4. Cache"},
    {R::kPlain, "maxMBytesInSpoolDir", nullptr, &C::maxMBytesInSpoolDir},
    {R::kPlain, "maxMBytesPerSession", nullptr, &C::maxMBytesPerSession},
    {R::kAuto, "maxOpenSessions"},
    {R::kPlain, "reservedMBytes", nullptr, &C::reservedMBytes},
    {R::kSection, "# 5. CD-ROM(s) and CD-writer(s)"},
    {R::kReaders, "CDROMs"},
    {R::kWriters, "CDwriters"},
    {R::kPlain, "defaultSpeed", nullptr, &C::defaultSpeed},
    {R::kPlain, "maxSpeed", nullptr, &C::maxSpeed},
    {R::kSection, "# 6. Programs"},
    {R::kItem, "cdrdaoPath"},
    {R::kItem, "cdrecordPath"},
    {R::kDVDItem, "DVDplusRW_formatPath"},
    {R::kDVDItem, "growisofsPath"},
    {R::kItem, "mkisofsPath"},
    {R::kItem, "mpg123Path"},
    {R::kItem, "ogg123Path"},
    {R::kItem, "soxPath"},
    {R::kSection, "# 7. Options"},
    {R::kPlain, "anonymousUse", &C::anonymousUse},
    {R::kPlain, "cdrecordArgs", nullptr, nullptr, &C::cdrecordArgs},
    {R::kSample, "#debug", nullptr, nullptr, nullptr, "Process,Server::noDisc()"},
    {R::kSample, "#defaultFilesDir", nullptr, nullptr, nullptr, "/etc/Velserver/default_files"},
    {R::kPlain, "ejectOnDone", &C::ejectOnDone},
    {R::kPlain, "ejectOnReservation", &C::ejectOnReservation},
    {R::kOptional, "eMailOnError", nullptr, nullptr, &C::eMailOnError, "root@localhost"},
    {R::kPlain, "logLevel", nullptr, &C::logLevel},
    {R::kOptional, "logoURL", nullptr, nullptr, &C::logoURL, "http://localhost/logo.gif"},
    {R::kPlain, "maxCopies", nullptr, &C::maxCopies},
    {R::kPlain, "organization", nullptr, nullptr, &C::organization},
    {R::kPlain, "removeSessions", &C::removeSessions},
    {R::kPlain, "showUsers", &C::showUsers},
    {R::kPlain, "waitForCD", nullptr, &C::waitForCD},
};

// One setting line in the page's form; `page` is a named String, so every
// `+` appends to it.
class LineWriter {
 public:
  LineWriter(String& page, bool html) : page_(page), html_(html) {}

  void section(const char* title) {
    if (html_) {
      page_ + "<h2>" + title + "</h2>\n";
    } else {
      page_ + "\n" + title + "\n\n";
    }
  }
  void text(const char* name, const char* value) { start(name) + (value != nullptr ? value : ""); end(); }
  void text(const char* name, const String& value) { start(name) + value; end(); }
  void number(const char* name, int value) { start(name) + value; end(); }
  void flag(const char* name, bool value) { text(name, value ? "on" : "off"); }
  void value(const char* name, const Object& value) {
    if (value.instanceOf("Boolean")) {
      flag(name, static_cast<const Boolean&>(value).booleanValue());
    } else if (value.instanceOf("Integer")) {
      number(name, static_cast<const Integer&>(value).intValue());
    } else {
      text(name, static_cast<const String&>(value));
    }
  }
  // "auto" for an empty list, else the specifications joined by ";".
  void devices(const char* name, char* const* table, int count) {
    String& line = start(name);
    if (count == 0) line + "auto";
    for (int i = 0; i < count; i++) line + (i > 0 ? ";" : "") + table[i];
    end();
  }

 private:
  String& start(const char* name) { return page_ + name + (html_ ? " = " : "="); }
  void end() { page_ + (html_ ? "<br>\n" : "\n"); }

  String& page_;
  bool html_;
};

// Writes `text` into `path` when the file is missing or empty; an existing
// file with content is left as it is. False when it cannot be created or
// not all of it was written (a partial file is emptied again, so that the
// next read writes it afresh).
bool writeNewFile(const char* path, String& text) {
  DescriptorHandle file(open(path, O_WRONLY | O_CREAT, 0644));
  struct stat info;
  if (!file.isOpen() || fstat(file.get(), &info) != 0) return false;
  if (info.st_size > 0) return true;
  PrintWriter writer(file.get());
  writer.print(text);
  writer.close();
  if (fstat(file.get(), &info) == 0 && info.st_size == text.length()) return true;
  if (ftruncate(file.get(), 0) != 0) {
  }
  return false;
}

}  // namespace

const Object& ConfigPage::shown(const char* name, bool html) const {
  // The page shows the registered items in force (resolved programs); the
  // file keeps them as the file gave them, since reading it back resolves
  // them again (a simulation variant would otherwise gain a second
  // "-dummy").
  ConfigItem& item = config_.itemNamed(name);
  return *(html ? item.activeValue : item.configValue);
}

void ConfigPage::appendSettings(String& page, bool html) const {
  LineWriter out(page, html);
  bool dvd = config_.getActiveBoolean("DVDSupport");
  for (const PageRow& row : kPage) {
    switch (row.kind) {
      case PageRow::kSection: out.section(row.name); break;
      case PageRow::kDVDItem:
        if (dvd) out.value(row.name, shown(row.name, html));
        break;
      case PageRow::kItem:
        out.value(row.name, shown(row.name, html));
        break;
      case PageRow::kPlain:
        if (row.flag) out.flag(row.name, config_.*row.flag);
        if (row.number) out.number(row.name, config_.*row.number);
        if (row.text) out.text(row.name, config_.*row.text);
        break;
      case PageRow::kFileOnly:
        if (!html) out.text(row.name, config_.*row.text);
        break;
      case PageRow::kPort:
        out.number(row.name, config_.statusPortNo);
        break;
      case PageRow::kAuto: out.text(row.name, "auto"); break;
      case PageRow::kReaders:
        out.devices(row.name, config_.readers, config_.numberOfReaders);
        break;
      case PageRow::kWriters:
        out.devices(row.name, config_.writers, config_.numberOfWriters);
        break;
      case PageRow::kSample: out.text(row.name, row.sample); break;
      case PageRow::kOptional:
        if (config_.*row.text != nullptr) {
          out.text(row.name, config_.*row.text);
        } else {
          String& sampleName = String::empty + "#" + row.name;
          out.text(sampleName.c_str(), row.sample);
          String::free(sampleName);
        }
        break;
    }
  }
}

void Config::writeSettings() {
  std::lock_guard<std::mutex> lock(pageLock_);
  ConfigPage(*this).appendSettings(pageText, pageIsHTML);
}

String* Config::newConfigPage() {
  // A reload replaces the texts and values the page reads.
  std::lock_guard<std::mutex> reloading(reloadLock_);
  String* page = new String();
  *page + "<html>\n" + "<head><title>Configuration of Velserver</title></head>" + "<body>\n\n" +
      "<h1># Configuration of Velserver</h1>\n\n";
  ConfigPage(*this).appendSettings(*page, true);
  *page + "</body>\n" + "</html>\n";
  return page;
}

String* Config::newConfigForm() {
  std::lock_guard<std::mutex> reloading(reloadLock_);
  String* form = new String();
  ConfigPage(*this).appendSettings(*form, true);
  return form;
}

String& Config::configPage() {
  String* page = newConfigPage();
  std::lock_guard<std::mutex> lock(pageLock_);
  pageText = page;
  pageIsHTML = true;
  return pageText;
}

void Config::writeDefaultConfigFile() {
  String* text = new String();
  *text + "# Configuration of Velserver\n" + "# See config.html for details\n\n";
  ConfigPage(*this).appendSettings(*text, false);
  bool written = writeNewFile(configFile, *text);
  {
    std::lock_guard<std::mutex> lock(pageLock_);
    pageText = text;
    pageIsHTML = false;
  }
  if (!written) throw new Exception("can't create configFile %s", configFile);
}

void Config::writeDefaultGreeting() {
  String text = String::empty + "Welcome to Velserver.\n" + "\n" + "This is the contents of " + greetingFile + ".\n";
  bool written = writeNewFile(greetingFile, text);
  if (!written) throw new Exception("can't create %s", greetingFile);
}

void Config::writeDefaultReservationText() {
  String text = String::empty +
                "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n" +
                "Please insert a CD-R(W) and wait until it is ejected!\n" + "\n" + "This is the contents of " +
                waitForCDFile + ".\n";
  bool written = writeNewFile(waitForCDFile, text);
  if (!written) throw new Exception("can't create %s", waitForCDFile);
}

}  // namespace vel
