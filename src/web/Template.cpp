#include "web/Template.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "core/Log.h"
#include "core/StringBuffer.h"
#include "core/Version.h"
#include "web/HTTPRequest.h"

namespace vel {

const char* const kAuthorName = "the Velserver developers";
const char* const kAuthorHome = "https://velserver.example.org/";
const char* const kProjectHome = "https://velserver.example.org/";

namespace {

// Room kept free in the page buffer, so that replacements rarely have to
// move the whole page to a bigger buffer.
constexpr int kPageHeadroom = 16384;

bool contains(const StringBuffer& page, const char* pattern) { return page.indexOf(pattern, 0) >= 0; }

// Splices the shared part `name` in place of `marker` when the part has
// text.
void splice(StringBuffer& page, HTTPRequest& request, const char* name, const char* marker) {
  std::unique_ptr<String> path(contentPath(name));
  std::unique_ptr<StringBuffer> part(request.languages.loadLocalized(path->c_str()));
  if (part->length() == 0) return;
  String text(*part);
  replaceAll(page, marker, text);
}

void addRefresh(StringBuffer& page, int interval) {
  String& meta = String::empty + "<head>\n" + "<meta http-equiv=\"Refresh\"" + " content=\"" + interval +
                 "; url=http://@SERVER@:@PORT@" + "/status.html?interval=" + interval + "\">";
  replaceAll(page, "<head>", meta);
  String::free(meta);
}

void replaceLocales(StringBuffer& page, AcceptLanguage& languages) {
  String list;
  for (int i = 0; i < languages.count(); i++) {
    char name[8];
    languages.entryName(i, name);
    if (i > 0) list + ", ";
    list + name;
  }
  replaceAll(page, "@LOCALES@", list);
}

void replaceNumber(StringBuffer& page, const char* pattern, long number) {
  char text[32];
  snprintf(text, sizeof text, "%ld", number);
  replaceAll(page, pattern, text);
}

void replaceDateAndTime(StringBuffer& page) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  if (contains(page, "<dd/>")) {
    snprintf(text, sizeof text, "%04d", local.tm_year + 1900);
    replaceAll(page, "<yyyy/>", text);
    snprintf(text, sizeof text, "%02d", local.tm_mon + 1);
    replaceAll(page, "<mm/>", text);
    snprintf(text, sizeof text, "%02d", local.tm_mday);
    replaceAll(page, "<dd/>", text);
  }
  if (contains(page, "<time/>")) {
    snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    replaceAll(page, "<time/>", text);
  }
}

void makeRoom(StringBuffer& page) {
  if (page.capacity() - page.length() >= kPageHeadroom) return;
  StringBuffer* bigger = new StringBuffer(page.length() * 2 + kPageHeadroom);
  bigger->appendCells(page);
  page = bigger;
}

void replaceServerTexts(StringBuffer& page, HTTPRequest& request) {
  if (request.host.length() > 0) {
    std::unique_ptr<String> host(escapeHTML(request.host.c_str()));
    replaceAll(page, "@SERVER@", *host);
  }
  if (contains(page, "@PORT@")) replaceNumber(page, "@PORT@", config.getActiveInt("portNo"));
  replaceAll(page, "@PRODUCT@", kProgramName);
  replaceAll(page, "@PROJECTHOME@", kProjectHome);
  replaceNumber(page, "<!-- StringBufferExisting -->", StringBuffer::existing());
  replaceNumber(page, "<!-- StringBufferNo -->", StringBuffer::created());
  replaceAll(page, "@VERSION@", kProgramVersion);
}

}  // namespace

String* contentPath(const char* name) {
  String* path = new String(config.configDir);
  *path + "/" + name;
  return path;
}

int replaceAll(StringBuffer& page, const char* pattern, const char* replacement) {
  bool tracing = logger.wantsDebug("HTTPServer");
  if (tracing) logger.debug("HTTPServer", "replace %d", page.length());
  int patternLength = static_cast<int>(strlen(pattern));
  int replacementLength = static_cast<int>(strlen(replacement));
  if (patternLength == 0) return 0;
  int count = 0;
  int at = page.indexOf(pattern, 0);
  while (at >= 0) {
    page.remove(at, at + patternLength);
    page.insert(at, replacement, 0, replacementLength);
    count++;
    if (tracing) logger.debug("HTTPServer", "replace2 %d", page.length());
    at = page.indexOf(pattern, at + replacementLength);
  }
  return count;
}

int replaceAll(StringBuffer& page, const char* pattern, String& replacement) {
  return replaceAll(page, pattern, replacement.c_str());
}

String* zeroPad(int number, int width) {
  char digits[32];
  snprintf(digits, sizeof digits, "%d", number);
  String* text = new String();
  for (int i = static_cast<int>(strlen(digits)); i < width; i++) *text + "0";
  *text + digits;
  return text;
}

String* escapeHTML(const char* text) {
  String* escaped = new String();
  for (const char* p = text; *p != '\0'; p++) {
    switch (*p) {
      case '&': *escaped + "&amp;"; break;
      case '<': *escaped + "&lt;"; break;
      case '>': *escaped + "&gt;"; break;
      case '"': *escaped + "&quot;"; break;
      case '\'': *escaped + "&#39;"; break;
      default: *escaped + *p;
    }
  }
  return escaped;
}

void fillTemplate(StringBuffer& page, HTTPRequest& request, int interval) {
  makeRoom(page);
  replaceAll(page, "@CONFIGDIR@", config.configDir);
  if (contains(page, "<head>")) splice(page, request, "head", "<head>");
  if (interval > 0) addRefresh(page, interval);
  if (contains(page, "<body>")) {
    splice(page, request, "header", "<body>");
    splice(page, request, "footer", "</body>");
  }
  replaceAll(page, "@AUTHOR@", kAuthorName);
  replaceAll(page, "@AUTHORHOME@", kAuthorHome);
  if (config.logoURL != nullptr && config.logoURL[0] != '\0') {
    std::unique_ptr<String> url(escapeHTML(config.logoURL));
    String& image = String::empty + "<img align=\"right\" src=" + "\"" + *url + "\">";
    replaceAll(page, "<!-- logo -->", image);
    String::free(image);
  }
  if (contains(page, "@LANGUAGE@")) {
    replaceAll(page, "@LANGUAGE@", request.languages.language());
    replaceAll(page, "@COUNTRY@", request.languages.country());
  }
  if (contains(page, "@LOCALES@")) replaceLocales(page, request.languages);
  replaceServerTexts(page, request);
  if (contains(page, "<i18n>")) request.languages.translate(page);
  replaceDateAndTime(page);
  if (contains(page, "utf-8")) replaceAll(page, "\xF6", "\xC3\xB6");
}

}  // namespace vel
