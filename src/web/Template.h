// The template machinery of the web pages: every page the HTTP server
// sends is a file of the configuration directory that is filled in here
// before it goes out (shared head, header and footer spliced in, @NAME@
// variables and comment markers replaced, <i18n> texts translated, date
// and time inserted), and the small text helpers the page producers use.
// Free functions; the page buffer belongs to the calling thread.
//
// A page is filled in one pass from its start: the template words of the
// page, of the shared parts and of the translations are found where they
// stand and replaced as the steps of the template order would replace
// them, but what a word is replaced by (a host name, a user name in a
// status section, a setting) is never searched again. Shared parts,
// translations and generated sections are text of the page and have
// their own words replaced; generated sections (status sections, the
// about page, the configuration form) have their tags translated and
// dated, and hold no @NAME@ words of their own: an "@SERVER@" in a user
// name stays as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/String.h"

namespace vel {

class AcceptLanguage;
class CachedFile;
class HTTPRequest;
class StringBuffer;

// Built-in texts of the pages.
extern const char* const kAuthorName;
extern const char* const kAuthorHome;
extern const char* const kProjectHome;

// Replaces every occurrence of `pattern` in `page` by `replacement`,
// scanning from the start and going on after each inserted text (which is
// never searched again). Returns the number of replacements.
int replaceAll(StringBuffer& page, const char* pattern, const char* replacement);
int replaceAll(StringBuffer& page, const char* pattern, String& replacement);
// The same on the bytes of a page; the page code works on bytes, so that
// each of the many searches of a page view is a fast byte search.
int replaceAll(std::string& page, const char* pattern, const std::string& replacement);

// The decimal form of `number` with "0" in front up to `width` characters.
// A new heap String (not temporary); caller deletes.
String* zeroPad(int number, int width);

// `text` with &, <, >, " and ' written as character references, so that
// text from clients or the network shows as text in a page. A new heap
// String (not temporary); caller deletes.
String* escapeHTML(const char* text);

// The seventeen template steps on `page`, for `request` and a refresh
// interval in seconds (0: none). Throws "Cannot open " + path when a
// shared part the page calls for cannot be read, and the configuration's
// errors for a missing or mistyped portNo.
void fillTemplate(StringBuffer& page, HTTPRequest& request, int interval);
void fillTemplate(std::string& page, HTTPRequest& request, int interval);

// A generated text that takes the place of a marker of the page file
// ("<!-- sessions -->", "@STATUSNO@", ...).
// `changesEveryTime` marks a text that differs from view to view (a
// counter): a page kept for reuse is kept with a slot in its place.
struct PageInsertion {
  const char* marker;
  std::string text;
  bool changesEveryTime = false;
};

// A page to fill: its text, the template words it holds (as CachedFile
// finds them), and whether it is generated (no @NAME@ words of its own).
struct PageText {
  const std::string* text;
  bool hasHead;
  bool hasBody;
  bool hasLanguage;
  bool hasDay;
  bool hasUtf8;
  bool generated;
};

// The flags of a page text, looked up in `text` (for pages that are not
// cached files).
PageText pageTextOf(const std::string& text, bool generated);

// The filled page: the template steps on `page`, with each insertion in
// place of its marker in the page's own text.
std::string fillPage(const PageText& page, HTTPRequest& request, int interval,
                     const std::vector<PageInsertion>& insertions);

// The same for a page file from the content cache. The thread keeps the
// last few pages it filled; a page filled from the same files, interval,
// insertions, message files and settings is put together from the kept
// one, with its counters, date and time and changing insertions as they
// are now, and is byte for byte what filling it again would give.
std::string fillCachedPage(const std::shared_ptr<const CachedFile>& file, HTTPRequest& request, int interval,
                           const std::vector<PageInsertion>& insertions);

// Step 14 alone: the <i18n> tags of `page` translated from the request's
// message files.
void translateTags(std::string& page, AcceptLanguage& languages);

// configDir + "/" + name into a new heap String (not temporary); caller
// deletes.
String* contentPath(const char* name);

}  // namespace vel
