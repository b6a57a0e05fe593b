/*
 * Runs the commands that query the server or change an account, printing results to standard
 * output and remarks through the display. Most open a ClientSession, send one command with require
 * and end with quit; the status command reads the greeting instead and then fetches a page over
 * HTTP. With the JSON option it uses HTTP alone. pageText reduces the HTML status page to plain
 * lines for the terminal.
 */
#include "InfoCommands.h"


#include <cstdio>
#include <cstring>

#include "ArgumentEncoding.h"
#include "ClientError.h"
#include "ClientSession.h"
#include "HttpFetch.h"

namespace vel::client {

namespace {

constexpr int kPageTimeoutMs = 3000;

// The server's status page over HTTP, or "" when it serves none.
std::string fetchStatusPage(const ClientOptions& options) {
  return fetchPage(options.host, options.port, "/status.html", kPageTimeoutMs);
}

// Collects the names while the reply comes in and prints them after the session has ended. Lines
// without the "HINT " prefix are ignored; escaped selects decoding for lists whose names are sent
// encoded.
void printList(ProgressDisplay& display, ClientSession& session, const std::string& command,
               bool escaped) {
  std::vector<std::string> names;
  session.require(command, [&](const std::string& line) {
    if (line.rfind("HINT ", 0) == 0) names.push_back(line.substr(5));
  });
  session.quit();
  for (const std::string& name : names) {
    std::string shown = escaped ? decodeListedName(name) : name;
    printf("%s\n", shown.c_str());
  }
  if (names.empty()) display.line("(none)");
}

}  // namespace

// One pass over the characters: inTag says whether the position is inside a tag, and line gathers
// text until a break moves it to the result. "<tr><td>a</td><td>b</td></tr>" comes out as "a b",
// since each cell adds a blank and endLine trims the leading one.
std::string pageText(const std::string& html) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "},
      {"&middot;", "\xc2\xb7"}};
  std::string text, line;
  bool inTag = false;
  auto endLine = [&] {
    // A line of blanks alone finds no first character and is dropped.
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) text += line.substr(first) + "\n";
    line.clear();
  };
  for (size_t i = 0; i < html.size(); i++) {
    char c = html[i];
    if (inTag) {
      inTag = c != '>';
      continue;
    }
    if (c == '<') {
      inTag = true;
      // Style sheets, scripts and the head are not text.
      bool skipped = false;
      for (const char* block : {"head", "style", "script"}) {
        if (html.compare(i + 1, strlen(block), block) != 0) continue;
        size_t end = html.find(std::string("</") + block, i);
        // Moves to the '<' of the closing tag; the loop's increment steps past it, and with inTag
        // set the rest of that tag is skipped. An unclosed block swallows the remainder of the
        // page.
        i = end == std::string::npos ? html.size() : end;
        skipped = true;
        break;
      }
      if (skipped) continue;
      // Four characters are enough for the prefixes below; substr gives fewer near the end of the
      // page.
      std::string tag = html.substr(i + 1, 4);
      if (tag.rfind("br", 0) == 0 || tag.rfind("tr", 0) == 0 || tag.rfind("p", 0) == 0 ||
          tag.rfind("/h", 0) == 0 || tag.rfind("li", 0) == 0 || tag.rfind("/tr", 0) == 0) {
        endLine();
      } else if (tag.rfind("td", 0) == 0 || tag.rfind("th", 0) == 0) {
        line += ' ';
      }
      continue;
    }
    if (c == '\n') {
      endLine();
      continue;
    }
    bool replaced = false;
    for (const auto& [entity, plain] : kEntities) {
      if (html.compare(i, strlen(entity), entity) == 0) {
        line += plain;
        // Leaves i on the entity's last character for the loop to step over. The replacement is
        // not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        i += strlen(entity) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) line += c;
  }
  // Text after the last break is still in line and would be lost without this call.
  endLine();
  return text;
}

int runStatus(const ClientOptions& options, ProgressDisplay& display) {
  // The JSON is passed on unchanged with no other output, so that a program can read it; no
  // session is opened.
  if (options.json) {
    std::string json = fetchPage(options.host, options.port, "/status.json", kPageTimeoutMs);
    if (json.empty()) {
      throw ClientError(kExitNoConnection, "no /status.json from " + options.host + ":" + std::to_string(options.port));
    }
    fputs(json.c_str(), stdout);
    return kExitSuccess;
  }
  ClientSession session(options);
  printf("server %s:%d\n", options.host.c_str(), options.port);
  for (const std::string& line : session.connection().greeting()) {
    // Splits off the first word as the tag. "HINT x" prints as "can: x", other tags are dropped
    // from the output, and a line without a blank prints as empty text.
    size_t blank = line.find(' ');
    std::string tag = line.substr(0, blank);
    std::string text = blank == std::string::npos ? "" : line.substr(blank + 1);
    printf("%s%s\n", tag == "HINT" ? "  can: " : "  ", text.c_str());
  }
  session.quit();
  std::string page = fetchStatusPage(options);
  if (page.empty()) {
    display.line("(the server serves no status page)");
  } else {
    printf("%s", pageText(page).c_str());
  }
  return kExitSuccess;
}

int runSessions(const ClientOptions& options, ProgressDisplay& display) {
  ClientSession session(options);
  printList(display, session, "listSessions", false);
  return kExitSuccess;
}

int runProjects(const ClientOptions& options, ProgressDisplay& display) {
  ClientSession session(options);
  printList(display, session, "listProjects", true);
  return kExitSuccess;
}

int runAccountNew(const ClientOptions& options, ProgressDisplay& display) {
  // Works on a copy with the user cleared, so the session is opened without the name given by -u.
  // Two arguments, name and address, must be present, as they are indexed unchecked.
  ClientOptions anonymous = options;
  anonymous.user.clear();
  ClientSession session(anonymous);
  const std::string& name = options.arguments[0];
  const std::string& address = options.arguments[1];
  session.require("newAccount " + session.encode(name) + " " + session.encode(address));
  session.quit();
  display.line("account " + name + " added; its password was mailed to " + address);
  return kExitSuccess;
}

int runPassword(const ClientOptions& options, ProgressDisplay& display) {
  // Checked before the session is opened, so a missing user costs no connection.
  if (options.user.empty()) throw ClientError(kExitUsage, "password needs -u USER");
  ClientSession session(options);
  session.require("changePassword " + session.encode(options.arguments[0]));
  session.quit();
  display.line("password of " + options.user + " changed");
  return kExitSuccess;
}

}  // namespace vel::client
