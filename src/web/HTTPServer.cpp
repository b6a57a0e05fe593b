#include "web/HTTPServer.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/StringBuffer.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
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

bool isDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

// Whether the URI names the configuration file itself ("/config" by
// default), with or without slashes behind it.
bool namesConfigFile(const String& uri) {
  const char* slash = strrchr(config.configFile, '/');
  const char* name = slash != nullptr ? slash + 1 : config.configFile;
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

String* filePath(String& uri) {
  String* path = contentPath(uri.c_str());
  while (path->length() > 1 && path->endsWith("/")) {
    String* shorter = path->substring(0, path->length() - 1);
    delete path;
    path = shorter;
  }
  if (isDirectory(path->c_str())) *path + "/" + "index.html";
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

void replaceSection(std::string& page, const char* marker, String* section) {
  std::unique_ptr<String> owned(section);
  replaceAll(page, marker, std::string(owned->c_str()));
}

void fillStatusSections(std::string& page) {
  std::unique_ptr<String> error(status.configErrorSection());
  if (error->length() > 0) {
    replaceSection(page, "<!-- status -->", error.release());
    return;
  }
  replaceSection(page, "<!-- CDROMs -->", status.readersSection());
  replaceSection(page, "<!-- connects -->", status.connectionsSection());
  replaceSection(page, "<!-- sessions -->", status.resultsSection());
  replaceSection(page, "<!-- store -->", status.storeSection());
  replaceSection(page, "<!-- statistics -->", status.statisticsSection());
  replaceSection(page, "<!-- writers -->", status.writersSection());
}

// The generated part of the pages that have one.
void generate(String& uri, std::string& page) {
  if (uri.equals("/about.html")) {
    std::unique_ptr<String> about(status.aboutPage());
    page = about->c_str();
  } else if (uri.equals("/status.html")) {
    replaceAll(page, "@STATUSNO@", std::to_string(++statusPages));
    fillStatusSections(page);
  } else if (uri.equals("/config.html")) {
    replaceSection(page, "<!-- config -->", config.newConfigForm());
  }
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
  socket_->getPeerName();
  PrintWriter writer(socket_->getDescriptor());
  HTTPRequest request(socket_->getInputStream());
  if (wantsWebSocket(request)) {
    // The browser client's command session over a WebSocket.
    logAccess(request, serveWebSocket(socket_, request, writer, runCommandSession_), 0);
  } else if (request.isGetOrHead()) {
    serveGetOrHead(request, writer);
  } else if (request.method.equalsIgnoreCase("VelP")) {
    switchToCommandSession();
  } else {
    std::unique_ptr<HTTPResponse> response(HTTPResponse::notImplemented());
    response->send(writer);
  }
  logger.verbose("HTTPServer::run() end");
  writer.close();
  // A GET or HEAD request ends with its head, which has been read and
  // answered: closing need not wait for the browser to close first.
  // Other requests may still be sending a body, which is drained as usual.
  if (request.isGetOrHead()) socket_->setDrainWait(0);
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

void HTTPServer::serveGetOrHead(HTTPRequest& request, PrintWriter& writer) {
  if (logger.level() >= 4) {
    logger.log(4, String::empty + socket_->getPeerName() + " <" + request.method + "> <" + request.uri +
                      "> <" + request.protocol + ">");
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
    response->send(writer);
    return;
  }
  try {
    servePage(request, writer);
    logger.verbose("HTTPServer::run() OK");
  } catch (Exception* e) {
    delete e;
    std::unique_ptr<HTTPResponse> response(HTTPResponse::notFound());
    response->send(writer);
  }
}

void HTTPServer::servePage(HTTPRequest& request, PrintWriter& writer) {
  int interval = 0;
  if (request.uri.startsWith(kIntervalQuery)) {
    interval = intervalOf(request.uri);
    request.uri = "/status.html";
  }
  std::unique_ptr<String> path(filePath(request.uri));
  HTTPResponse response;
  bool isPage = path->endsWith(".html");
  if (isPage || path->endsWith(".jnlp")) {
    std::string page = request.languages.loadLocalizedText(path->c_str());
    generate(request.uri, page);
    fillTemplate(page, request, interval);
    response.setContent(page, isPage ? "text/html" : "application/x-java-jnlp-file");
  } else {
    response.setFile(path->c_str());
  }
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
  logger.log(1, String::empty + socket_->getPeerName() + " - - [" + when + "] \"" + request.method + " " +
                    request.uri + " " + request.protocol + "\" " + status + " " + bytes);
}

}  // namespace vel
