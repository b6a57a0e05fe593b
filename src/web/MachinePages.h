// MachinePages answers the two paths that programs read: "/metrics" (the
// exposition text, see Metrics) and "/status.json" (see StatusJSON), on
// the main port and on the status port. A query part after "?" is
// ignored. GET sends head and body, HEAD the head alone. One request on
// the caller's thread.
#pragma once

namespace vel {

class HTTPRequest;
class PrintWriter;

class MachinePages {
 public:
  // Whether the normalised URI names one of the two pages.
  static bool names(const char* uri);
  // Answers `request` (whose URI names() accepted), as an answer on a
  // connection kept for the next request when `keepAlive`; returns the
  // body bytes sent (0 for HEAD). Throws the writer's exceptions.
  static int answer(HTTPRequest& request, PrintWriter& writer, bool keepAlive = false);
};

}  // namespace vel
