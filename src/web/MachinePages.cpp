#include "web/MachinePages.h"

#include <cstring>
#include <string>

#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Metrics.h"
#include "web/StatusJSON.h"

namespace vel {

namespace {

struct Page {
  const char* path;
  std::string (*text)();
  const char* type;
};

const Page kPages[] = {
    {"/metrics", Metrics::text, Metrics::kContentType},
    {"/status.json", StatusJSON::text, StatusJSON::kContentType},
};

const Page* pageFor(const char* uri) {
  size_t length = strcspn(uri, "?");
  for (const Page& page : kPages) {
    if (strlen(page.path) == length && strncmp(uri, page.path, length) == 0) return &page;
  }
  return nullptr;
}

}  // namespace

bool MachinePages::names(const char* uri) { return pageFor(uri) != nullptr; }

int MachinePages::answer(HTTPRequest& request, PrintWriter& writer, bool keepAlive) {
  const Page* page = pageFor(request.uri.c_str());
  HTTPResponse response;
  response.setContent(page->text(), page->type);
  response.setKeepAlive(keepAlive);
  if (request.method.equalsIgnoreCase("HEAD")) {
    response.sendHead(writer);
    return 0;
  }
  response.send(writer);
  return response.getBytesSent();
}

}  // namespace vel
