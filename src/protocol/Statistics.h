// Statistics writes the three append-only statistics files of the log
// directory: "connects" (one line per ended connection), "sessions" (one
// line per burn result) and "CDinfos" (one line per burn result describing
// the medium). Each file has its own mutex; the sessions writer holds its
// mutex while it writes the CDinfos line (taking that mutex inside), never
// the other way round. Files are opened, appended to and closed for every
// line; a file that cannot be opened is silently skipped. Any thread.
#pragma once

#include <ctime>

#include "burn/DiscInfo.h"

namespace vel {

class String;

// What the statistics need to know of one connection.
struct ConnectionFigures {
  time_t connectionStart = 0;
  time_t sessionOpen = 0;
  time_t burnStart = 0;
  time_t writeStart = 0;
  long long bytesReceived = 0;
  const char* user = "unknown";
  const char* clientUser = "unknown";
  const char* peerName = "unknown";
  const DiscInfo* medium = nullptr;
};

class Statistics {
 public:
  // Told of every burn result the sessions file records, with the sessions
  // lock held (the status page's list of recent results is fed this way):
  // date YYYYMMDD, time hh:mm:ss, "clientUser@peer", kilobytes written and
  // the result text as the burn gave it.
  using ResultListener = void (*)(const char* date, const char* time, const char* user, int kilobytes,
                                  const char* text);
  // Installed once at start-up, before connections are served.
  static void setResultListener(ResultListener listener);

  // Appends the connects line of a connection that ends at `now`.
  static void recordConnection(const ConnectionFigures& figures, time_t now);
  // Appends the sessions line and the CDinfos line of one write attempt:
  // `kind` "S" (data), "I" (audio or image) or "C" (copy), `text` "OK" or
  // the error message. Mails eMailOnError about failures. A simulated
  // write (a text isSimulatedResult) counts no bytes.
  static void recordResult(const ConnectionFigures& figures, const char* kind, const char* text,
                           time_t now);
  // Appends the CDinfos line for `medium` with `text`.
  static void recordMedium(const DiscInfo& medium, const char* text);

  // The line texts, without writing them. Each returns a new heap String
  // (not temporary) that the caller deletes.
  static String* connectsLine(const ConnectionFigures& figures, time_t now);
  static String* sessionsLine(const ConnectionFigures& figures, const char* kind,
                              const char* underscoredText, time_t now);
  static String* mediumLine(const DiscInfo& medium, const char* text);
  // What the sessions line carries after the underscored result, for the
  // status page after a restart: a tab, "clientUser@peer", a tab and the
  // result text with its blanks (control characters as blanks). Readers
  // that split the line at blanks find the old columns unchanged in front.
  static String* pageColumns(const ConnectionFigures& figures, const char* text);
  // Seconds as "%02d:%02d:%02d" of a UTC broken-down time (hours wrap at
  // 24), written into `out` (at least 16 bytes).
  static void formatDuration(time_t seconds, char* out);
  // Local time as "%4d%02d%02d %02d:%02d:%02d" into `out` (at least 64 bytes).
  static void formatDateTime(time_t when, char* out);
  // The kilobytes the medium record says were written.
  static int kilobytesWritten(const DiscInfo& medium);
};

}  // namespace vel
