#include "web/HTTPServer.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/BufferedInputStream.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/StringBuffer.h"
#include "web/ContentCache.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/MachinePages.h"
#include "web/Status.h"
#include "web/Template.h"
#include "web/WebSocketSwitch.h"

namespace vel {

namespace {

std::atomic<int> statusPages{0};

// The longest refresh interval taken from "?interval=", in seconds.
constexpr int kMaxInterval = 1000000;

const char kIntervalQuery[] = "/status.html?interval=";

// Paths under the configuration directory that are never served.
const char* const kRefusedPrefixes[] = {"/accounts", "/export", "/messages"};

bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

// Whether the URI names the configuration file itself ("/config" by
// default), with or without slashes behind it.
bool namesConfigFile(const String& uri) {
  const char* slash = strrchr(status.config().configFile, '/');
  const char* name = slash != nullptr ? slash + 1 : status.config().configFile;
  std::string path = String(uri).c_str();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.size() > 1 && path.compare(1, std::string::npos, name) == 0 && path[0] == '/';
}

// The refresh interval of "/status.html?interval=N": the digits after the
// first "=", up to the first other character; 0 when there are none.
int intervalOf(String& uri) {
  const char* text = uri.c_str();
  const char* digits = strchr(text, '=') + 1;
  long value = 0;
  for (const char* p = digits; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > kMaxInterval) value = kMaxInterval;
  }
  return static_cast<int>(value);
}

// The file that answers `uri` (a folder's "index.html"). `known` is set
// when `info` holds the status of that very file, taken here.
String* filePath(String& uri, struct stat& info, bool& known) {
  String* path = contentPath(uri.c_str());
  while (path->length() > 1 && path->endsWith("/")) {
    String* shorter = path->substring(0, path->length() - 1);
    delete path;
    path = shorter;
  }
  bool found = stat(path->c_str(), &info) == 0;
  known = found && !S_ISDIR(info.st_mode);
  if (found && S_ISDIR(info.st_mode)) *path + "/" + "index.html";
  return path;
}

void rewrite(String& uri) {
  if (uri.equals("/Quillon/4netscape.html")) {
    std::unique_ptr<String> archive(contentPath("/Quillon/4netscape/swing.jar"));
    if (!exists(archive->c_str())) uri = "/Quillon/4netscape/swing.html";
  } else if (uri.equals("/") || uri.equals("/index.html")) {
    uri = "/status.html";
  }
}

void addSection(std::vector<PageInsertion>& insertions, const char* marker, String* section) {
  std::unique_ptr<String> owned(section);
  insertions.push_back({marker, owned->c_str()});
}

void addStatusSections(std::vector<PageInsertion>& insertions) {
  std::unique_ptr<String> error(status.configErrorSection());
  if (error->length() > 0) {
    addSection(insertions, "<!-- status -->", error.release());
    return;
  }
  addSection(insertions, "<!-- CDROMs -->", status.readersSection());
  addSection(insertions, "<!-- connects -->", status.connectionsSection());
  addSection(insertions, "<!-- sessions -->", status.resultsSection());
  addSection(insertions, "<!-- store -->", status.storeSection());
  addSection(insertions, "<!-- statistics -->", status.statisticsSection());
  addSection(insertions, "<!-- writers -->", status.writersSection());
}

// The filled page for `uri` from its file: the generated part of the
// pages that have one, then the template steps.
std::string pageFor(String& uri, const std::shared_ptr<const CachedFile>& file, HTTPRequest& request,
                    int interval) {
  std::vector<PageInsertion> insertions;
  if (uri.equals("/about.html")) {
    std::unique_ptr<String> text(status.aboutPage());
    std::string about = text->c_str();
    return fillPage(pageTextOf(about, true), request, interval, insertions);
  }
  if (uri.equals("/status.html")) {
    insertions.push_back({"@STATUSNO@", std::to_string(++statusPages), true});
    addStatusSections(insertions);
  } else if (uri.equals("/config.html")) {
    addSection(insertions, "<!-- config -->", status.config().newConfigForm());
  }
  return fillCachedPage(file, request, interval, insertions);
}

}  // namespace

int HTTPServer::statusPagesServed() { return statusPages.load(); }

String* HTTPServer::normalise(const String& uri) {
  String whole(uri);
  const char* text = whole.c_str();
  const char* query = strchr(text, '?');
  size_t pathLength = query != nullptr ? static_cast<size_t>(query - text) : strlen(text);
  // Built as bytes: a String grows by a few characters at a time.
  std::string result;
  size_t start = 0;
  while (start < pathLength) {
    size_t end = start;
    while (end < pathLength && text[end] != '/') end++;
    size_t length = end - start;
    if (length == 2 && strncmp(text + start, "..", 2) == 0) return nullptr;
    if (length > 0 && !(length == 1 && text[start] == '.')) {
      result += '/';
      result.append(text + start, length);
    }
    start = end + 1;
  }
  if (result.empty() || (pathLength > 0 && text[pathLength - 1] == '/')) result += '/';
  if (query != nullptr) result += query;
  return new String(result.c_str());
}

bool HTTPServer::isAllowed(const String& uri) {
  if (uri.indexOf("..") >= 0 || !uri.startsWith("/")) return false;
  for (const char* prefix : kRefusedPrefixes) {
    if (uri.startsWith(prefix)) return false;
  }
  if (uri.startsWith("/config") && !uri.equals("/config.html")) return false;
  return !namesConfigFile(uri);
}

void HTTPServer::run() {
  logger.verbose("HTTPServer::run() start %d", socket_->getDescriptor());
  // The peer's address is learnt now, while the peer is surely still
  // connected: the access line is written after the answer, when a quick
  // browser may have closed already.
  peerName_ = socket_->getPeerName();
  PrintWriter writer(socket_->getDescriptor());
  bool lastWasGetOrHead = false;
  for (int number = 1;; number++) {
    if (number > 1 && !nextRequestArrives()) break;
    HTTPRequest request(socket_->getInputStream());
    lastWasGetOrHead = request.isGetOrHead();
    if (!answer(request, writer, number)) break;
  }
  logger.verbose("HTTPServer::run() end");
  writer.close();
  // A GET or HEAD request ends with its head, which has been read and
  // answered: closing need not wait for the browser to close first.
  // Other requests may still be sending a body, which is drained as usual.
  if (lastWasGetOrHead) socket_->setDrainWait(0);
}

bool HTTPServer::answer(HTTPRequest& request, PrintWriter& writer, int number) {
  if (wantsWebSocket(request)) {
    // The browser client's command session over a WebSocket; the
    // connection ends with it.
    logAccess(request, serveWebSocket(socket_, request, writer, runCommandSession_), 0);
    return false;
  }
  if (request.isGetOrHead()) {
    bool keepAlive = keepsAlive(request, number);
    serveGetOrHead(request, writer, keepAlive);
    return keepAlive;
  }
  if (request.method.equalsIgnoreCase("VelP")) {
    switchToCommandSession();
    return false;
  }
  std::unique_ptr<HTTPResponse> response(HTTPResponse::notImplemented());
  response->send(writer);
  return false;
}

bool HTTPServer::keepsAlive(const HTTPRequest& request, int number) {
  return request.asksToKeepAlive() && !request.announcesBody && number < kMaxRequests &&
         (crowded_ == nullptr || !crowded_());
}

// Waits for the next request on a kept connection: false when the peer
// closes, says nothing for kIdleMs, or the connection is closed to make
// room for a newer one.
bool HTTPServer::nextRequestArrives() {
  BufferedInputStream* input = socket_->getInputStream();
  if (markWaiting_ != nullptr) markWaiting_(socket_, true);
  bool spoke = input->available(kIdleMs);
  if (markWaiting_ != nullptr) markWaiting_(socket_, false);
  if (!spoke) return false;
  input->mark(1);
  bool more = input->read() >= 0;
  input->reset();
  return more;
}

void HTTPServer::switchToCommandSession() {
  // The rest of the first line is dropped, so its line end is never taken
  // for an empty command. What the client sent behind that line and this
  // side already buffered is not handed on: the session reads the socket
  // afresh.
  BufferedInputStream* input = socket_->getInputStream();
  int next = input->read();
  while (next >= 0 && next != '\n') next = input->read();
  if (runCommandSession_ != nullptr) runCommandSession_(socket_);
}

void HTTPServer::serveGetOrHead(HTTPRequest& request, PrintWriter& writer, bool keepAlive) {
  if (logger.level() >= 4) {
    logger.log(4, String::empty + peerName_ + " <" + request.method + "> <" + request.uri + "> <" +
                      request.protocol + ">");
  }
  // A URI that does not start with "/" is refused as it stands; the other
  // rules are decided on the normalised path.
  std::unique_ptr<String> normal(request.uri.startsWith("/") ? normalise(request.uri) : nullptr);
  if (normal != nullptr) {
    rewrite(*normal);
    request.uri = *normal;
  }
  if (normal == nullptr || !isAllowed(request.uri)) {
    std::unique_ptr<HTTPResponse> response(HTTPResponse::notFound());
    response->setKeepAlive(keepAlive);
    response->send(writer);
    return;
  }
  if (MachinePages::names(request.uri.c_str())) {
    logAccess(request, 200, MachinePages::answer(request, writer, keepAlive));
    return;
  }
  try {
    servePage(request, writer, keepAlive);
    logger.verbose("HTTPServer::run() OK");
  } catch (Exception* e) {
    delete e;
    std::unique_ptr<HTTPResponse> response(HTTPResponse::notFound());
    response->setKeepAlive(keepAlive);
    response->send(writer);
  }
}

void HTTPServer::servePage(HTTPRequest& request, PrintWriter& writer, bool keepAlive) {
  int interval = 0;
  if (request.uri.startsWith(kIntervalQuery)) {
    interval = intervalOf(request.uri);
    request.uri = "/status.html";
  }
  ContentCache::RequestScope scope;
  struct stat info;
  bool known = false;
  std::unique_ptr<String> path(filePath(request.uri, info, known));
  HTTPResponse response;
  bool isPage = path->endsWith(".html");
  if (isPage || path->endsWith(".jnlp")) {
    std::shared_ptr<const CachedFile> file = request.languages.loadLocalizedFile(path->c_str(), known ? &info : nullptr);
    response.setContent(pageFor(request.uri, file, request, interval),
                        isPage ? "text/html" : "application/x-java-jnlp-file");
  } else {
    response.setFile(path->c_str());
  }
  response.setKeepAlive(keepAlive);
  bool headOnly = request.method.equalsIgnoreCase("HEAD");
  try {
    if (headOnly) {
      response.sendHead(writer);
    } else {
      response.send(writer);
    }
  } catch (Exception* e) {
    std::unique_ptr<Exception> error(e);
    logger.log(2, String::empty + "HTTPServer: " + error->getMessage());
  }
  logAccess(request, response.getStatus(), headOnly ? 0 : response.getBytesSent());
}

void HTTPServer::logAccess(HTTPRequest& request, int status, int bytes) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char when[96];
  snprintf(when, sizeof when, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  logger.log(1, String::empty + peerName_ + " - - [" + when + "] \"" + request.method + " " + request.uri +
                    " " + request.protocol + "\" " + status + " " + bytes);
}

}  // namespace vel
