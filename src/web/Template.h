// The template machinery of the web pages: every page the HTTP server
// sends is a file of the configuration directory that is filled in here
// before it goes out (shared head, header and footer spliced in, @NAME@
// variables and comment markers replaced, <i18n> texts translated, date
// and time inserted), and the small text helpers the page producers use.
// Free functions; the page buffer belongs to the calling thread.
#pragma once

#include <string>

#include "core/String.h"

namespace vel {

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


// configDir + "/" + name into a new heap String (not temporary); caller
// deletes.
String* contentPath(const char* name);

}  // namespace vel
