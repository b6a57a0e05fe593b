// Metrics builds the answer of "/metrics": the server's figures in the
// text exposition format (version 0.0.4) that monitoring servers scrape,
// every name with the prefix "velserver_" and in base units (bytes,
// seconds). Counters come from operationCounters, the states and sizes
// from the same places the status page reads (the drive tables, the
// store, the connection count, the pending configuration error). A view
// never reloads the configuration: a scraper asks every few seconds.
// Any thread.
#pragma once

#include <string>

namespace vel {

class Metrics {
 public:
  // The content type of the answer.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // The whole exposition text.
  static std::string text();
};

}  // namespace vel
