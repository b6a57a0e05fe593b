/*
 * Fills in page templates by repeated search and replace on the page's bytes. fillTemplate runs
 * the steps in a fixed order: shared parts go in first, so that the variables they contain are
 * filled by the later steps, and translation and date come near the end. The StringBuffer
 * overloads convert to bytes, call the byte versions and convert back. The helpers that return a
 * String pointer hand ownership to the caller.
 */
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

// The position of `pattern` in `page` from `from`, or npos. memmem is
// much faster than a search for the first character followed by a
// compare when the first character is as common as "<" in a page.
size_t findIn(const std::string& page, const char* pattern, size_t patternLength, size_t from) {
  // Also keeps the unsigned subtraction below from wrapping when the search starts beyond the end.
  if (from >= page.size()) return std::string::npos;
  const void* found = memmem(page.data() + from, page.size() - from, pattern, patternLength);
  return found == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(found) - page.data());
}

bool contains(const std::string& page, const char* pattern) {
  return findIn(page, pattern, strlen(pattern), 0) != std::string::npos;
}

// Splices the shared part `name` in place of `marker` when the part has
// text.
void splice(std::string& page, HTTPRequest& request, const char* name, const char* marker) {
  // The part takes the marker's place, so a part that replaces a tag has to bring that tag itself
  // if the page is to keep it. An empty part leaves the page as it was.
  std::unique_ptr<String> path(contentPath(name));
  std::string part = request.languages.loadLocalizedText(path->c_str());
  if (!part.empty()) replaceAll(page, marker, part);
}

void addRefresh(std::string& page, int interval) {
  std::string seconds = std::to_string(interval);
  // The address is written with the server and port variables, which replaceServerTexts fills in
  // later; this step therefore has to come before that one.
  replaceAll(page, "<head>",
             "<head>\n<meta http-equiv=\"Refresh\" content=\"" + seconds + "; url=http://@SERVER@:@PORT@" +
                 "/status.html?interval=" + seconds + "\">");
}

void replaceLocales(std::string& page, AcceptLanguage& languages) {
  std::string list;
  for (int i = 0; i < languages.count(); i++) {
    char name[8];
    languages.entryName(i, name);
    if (i > 0) list += ", ";
    list += name;
  }
  replaceAll(page, "@LOCALES@", list);
}

void replaceNumber(std::string& page, const char* pattern, long number) {
  replaceAll(page, pattern, std::to_string(number));
}

void replaceDateAndTime(std::string& page) {
  // One reading of the clock serves both blocks, so date and time in a page belong to the same
  // moment.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  // The day marker decides for the whole date: year and month are filled only in a page that has
  // it too.
  if (contains(page, "<dd/>")) {
    snprintf(text, sizeof text, "%04d", local.tm_year + 1900);
    replaceAll(page, "<yyyy/>", text);
    // tm_mon counts from 0, so January is stored as 0 and printed as "01".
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

std::string escaped(const char* text) {
  std::unique_ptr<String> html(escapeHTML(text));
  return html->c_str();
}

void replaceServerTexts(std::string& page, HTTPRequest& request) {
  // The host comes from the client, hence the escaping. Without a host the variable stays in the
  // page.
  if (request.host.length() > 0) replaceAll(page, "@SERVER@", escaped(request.host.c_str()));
  // The port is looked up only for a page that shows it, so a portNo error cannot stop the other
  // pages.
  if (contains(page, "@PORT@")) replaceNumber(page, "@PORT@", config.getActiveInt("portNo"));
  replaceAll(page, "@PRODUCT@", kProgramName);
  replaceAll(page, "@PROJECTHOME@", kProjectHome);
  replaceNumber(page, "<!-- StringBufferExisting -->", StringBuffer::existing());
  replaceNumber(page, "<!-- StringBufferNo -->", StringBuffer::created());
  replaceAll(page, "@VERSION@", kProgramVersion);
}

}  // namespace

String* contentPath(const char* name) {
  // Adding to a String appends to the object itself, so the statement below changes path although
  // its result is not used.
  String* path = new String(config.configDir);
  *path + "/" + name;
  return path;
}

// Works by copying the stretches between matches. For page "a@X@b@X@c", pattern "@X@" and
// replacement "12", the first match at 1 makes the result "a12" with done at 4, the second at 5
// makes it "a12b12", and the tail gives "a12b12c" with a count of 2.
int replaceAll(std::string& page, const char* pattern, const std::string& replacement) {
  bool tracing = logger.wantsDebug("HTTPServer");
  if (tracing) logger.debug("HTTPServer", "replace %d", static_cast<int>(page.size()));
  size_t patternLength = strlen(pattern);
  // An empty pattern would match at every position without moving done forward, and the loop would
  // never end.
  if (patternLength == 0) return 0;
  size_t at = findIn(page, pattern, patternLength, 0);
  if (at == std::string::npos) return 0;
  // The page is built anew in one pass; the text after each replacement
  // is searched, the replacement never.
  std::string result;
  // Room for four replacements is only an estimate; the string grows when there are more.
  result.reserve(page.size() + replacement.size() * 4);
  size_t done = 0;
  int count = 0;
  while (at != std::string::npos) {
    result.append(page, done, at - done);
    result += replacement;
    done = at + patternLength;
    count++;
    if (tracing) {
      // The size traced is that of the page with the replacements made so far: the result plus the
      // part not yet copied.
      logger.debug("HTTPServer", "replace2 %d", static_cast<int>(result.size() + page.size() - done));
    }
    at = findIn(page, pattern, patternLength, done);
  }
  result.append(page, done, std::string::npos);
  page.swap(result);
  return count;
}

int replaceAll(StringBuffer& page, const char* pattern, const char* replacement) {
  std::string bytes = bytesOf(page);
  int count = replaceAll(bytes, pattern, std::string(replacement));
  // The buffer is rebuilt only when something was replaced.
  if (count > 0) page = bufferOf(bytes);
  return count;
}

int replaceAll(StringBuffer& page, const char* pattern, String& replacement) {
  return replaceAll(page, pattern, replacement.c_str());
}

String* zeroPad(int number, int width) {
  char digits[32];
  snprintf(digits, sizeof digits, "%d", number);
  String* text = new String();
  // 7 with width 2 becomes "07"; 123 with width 2 stays "123", as nothing is cut off.
  for (int i = static_cast<int>(strlen(digits)); i < width; i++) *text + "0";
  *text + digits;
  return text;
}

String* escapeHTML(const char* text) {
  String* escaped = new String();
  // One pass over the source text, so the ampersands of the inserted references are not escaped
  // again. The text must not be null.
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

void fillTemplate(std::string& page, HTTPRequest& request, int interval) {
  replaceAll(page, "@CONFIGDIR@", config.configDir);
  if (contains(page, "<head>")) splice(page, request, "head", "<head>");
  // Has to follow the head splice, which replaces the tag this step looks for; done earlier, the
  // refresh line would end up in front of the shared head.
  if (interval > 0) addRefresh(page, interval);
  if (contains(page, "<body>")) {
    splice(page, request, "header", "<body>");
    splice(page, request, "footer", "</body>");
  }
  replaceAll(page, "@AUTHOR@", kAuthorName);
  replaceAll(page, "@AUTHORHOME@", kAuthorHome);
  // Without a logo address the marker stays, which a browser ignores as an HTML comment.
  if (config.logoURL != nullptr && config.logoURL[0] != '\0') {
    replaceAll(page, "<!-- logo -->", "<img align=\"right\" src=\"" + escaped(config.logoURL) + "\" alt=\"\">");
  }
  if (contains(page, "@LANGUAGE@")) {
    replaceAll(page, "@LANGUAGE@", request.languages.language().c_str());
    replaceAll(page, "@COUNTRY@", request.languages.country().c_str());
  }
  if (contains(page, "@LOCALES@")) replaceLocales(page, request.languages);
  replaceServerTexts(page, request);
  if (contains(page, "<i18n>")) request.languages.translate(page);
  replaceDateAndTime(page);
  // Turns a Latin-1 o with diaeresis into its two UTF-8 bytes. The byte F6 does not occur in valid
  // UTF-8, so text already encoded that way is not damaged.
  if (contains(page, "utf-8")) replaceAll(page, "\xF6", "\xC3\xB6");
}

void fillTemplate(StringBuffer& page, HTTPRequest& request, int interval) {
  std::string bytes = bytesOf(page);
  fillTemplate(bytes, request, interval);
  // Assigned only after every step has succeeded; when one throws, the caller's buffer keeps its
  // old content.
  page = bufferOf(bytes);
}

}  // namespace vel
