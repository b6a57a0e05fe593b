#include "protocol/Statistics.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "burn/WriteProgress.h"
#include "config/Config.h"
#include "core/OperationCounters.h"
#include "core/String.h"
#include "protocol/Mailer.h"

namespace vel {

namespace {

std::mutex connectsLock;
std::mutex sessionsLock;
std::mutex mediumLock;
std::atomic<Statistics::ResultListener> resultListener{nullptr};

// Step of recordResult with the sessions lock held: the listener learns
// of the result.
void tellListener(const ConnectionFigures& figures, const char* text, time_t now) {
  Statistics::ResultListener listener = resultListener.load();
  if (listener == nullptr) return;
  char when[64];
  Statistics::formatDateTime(now, when);
  char date[16];
  char clock[16];
  snprintf(date, sizeof date, "%.8s", when);
  snprintf(clock, sizeof clock, "%.8s", when + 9);
  std::string user = std::string(figures.clientUser) + "@" + figures.peerName;
  int kilobytes = figures.medium != nullptr && !isSimulatedResult(text)
                      ? Statistics::kilobytesWritten(*figures.medium)
                      : 0;
  listener(date, clock, user.c_str(), kilobytes, text);
}

// A name as one column of a statistics line: blanks and control
// characters become "_", so a name can neither split a column nor start a
// line of its own.
std::string column(const char* name) {
  std::string copy(name != nullptr ? name : "unknown");
  for (char& c : copy) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127) c = '_';
  }
  return copy;
}

// The result for the metrics: an "OK" burn adds the bytes the medium
// record says were written; the duration is that of the write, as the
// sessions line gives it.
void countResult(const ConnectionFigures& figures, const char* kind, const char* text, time_t now) {
  bool ok = strcasecmp(text, "OK") == 0;
  long long kilobytes = ok && figures.medium != nullptr ? Statistics::kilobytesWritten(*figures.medium) : 0;
  long long seconds = figures.writeStart > 0 ? static_cast<long long>(now - figures.writeStart) : 0;
  operationCounters.countBurn(kind, ok, kilobytes * 1024, seconds);
}

std::string underscored(const char* text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == ' ') c = '_';
  }
  return copy;
}

// A text as one tab-separated column: tabs and other control characters
// become blanks.
std::string tabColumn(const char* text) {
  std::string copy(text != nullptr ? text : "");
  for (char& c : copy) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = ' ';
  }
  return copy;
}

void appendLine(std::mutex& lock, const char* fileName, String* line) {
  std::unique_ptr<String> owned(line);
  std::string path = std::string(config.logDir) + "/" + fileName;
  std::lock_guard<std::mutex> hold(lock);
  FILE* file = fopen(path.c_str(), "a");
  if (file == nullptr) return;
  fputs(owned->c_str(), file);
  fclose(file);
}

// "start user " as both lines begin.
std::string lineStart(const ConnectionFigures& figures) {
  char start[64];
  Statistics::formatDateTime(figures.connectionStart, start);
  char text[1200];
  snprintf(text, sizeof text, "%s %-20s ", start, column(figures.user).c_str());
  return text;
}

}  // namespace

void Statistics::setResultListener(ResultListener listener) { resultListener = listener; }

void Statistics::formatDuration(time_t seconds, char* out) {
  struct tm parts;
  gmtime_r(&seconds, &parts);
  snprintf(out, 16, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

void Statistics::formatDateTime(time_t when, char* out) {
  struct tm parts;
  localtime_r(&when, &parts);
  snprintf(out, 64, "%4d%02d%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

int Statistics::kilobytesWritten(const DiscInfo& medium) {
  if (medium.blocksCurrent <= medium.blocksRemaining) return 0;
  return (medium.blocksCurrent - medium.blocksRemaining) * (medium.sectorSize / 512) / 2;
}

String* Statistics::connectsLine(const ConnectionFigures& figures, time_t now) {
  char duration[16];
  formatDuration(now - figures.connectionStart, duration);
  char rest[64];
  snprintf(rest, sizeof rest, "%s %10lld\n", duration, figures.bytesReceived);
  return new String((lineStart(figures) + rest).c_str());
}

String* Statistics::sessionsLine(const ConnectionFigures& figures, const char* kind,
                                 const char* underscoredText, time_t now) {
  char preparation[16];
  char writing[16];
  formatDuration(figures.burnStart - figures.sessionOpen, preparation);
  formatDuration(now - figures.writeStart, writing);
  // A simulation wrote nothing, whatever the medium record says.
  int kilobytes = figures.medium != nullptr && !isSimulatedResult(underscoredText)
                      ? kilobytesWritten(*figures.medium)
                      : 0;
  // Counted in 64 bits: a full DVD holds more than 2^32 bytes.
  long long bytes = static_cast<long long>(kilobytes) * 1024;
  char middle[96];
  snprintf(middle, sizeof middle, "%s %s %lld %s ", preparation, writing, bytes, kind);
  return new String((lineStart(figures) + middle + underscoredText + "\n").c_str());
}

String* Statistics::pageColumns(const ConnectionFigures& figures, const char* text) {
  std::string user = std::string(figures.clientUser) + "@" + figures.peerName;
  return new String(("\t" + tabColumn(user.c_str()) + "\t" + tabColumn(text)).c_str());
}

String* Statistics::mediumLine(const DiscInfo& medium, const char* text) {
  char figures[128];
  snprintf(figures, sizeof figures, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d",
           medium.manufacturerIndex, -1, -1, "unknown", medium.erasable ? "RW" : "R",
           medium.blocksTotal, medium.blocksCurrent, medium.blocksRemaining, medium.writeSpeed);
  return new String((std::string(figures) + " " + text + "\n").c_str());
}

void Statistics::recordConnection(const ConnectionFigures& figures, time_t now) {
  appendLine(connectsLock, "connects", connectsLine(figures, now));
}

void Statistics::recordMedium(const DiscInfo& medium, const char* text) {
  appendLine(mediumLock, "CDinfos", mediumLine(medium, text));
}

void Statistics::recordResult(const ConnectionFigures& figures, const char* kind,
                              const char* text, time_t now) {
  std::string underscoredText = underscored(text);
  countResult(figures, kind, text, now);
  {
    std::lock_guard<std::mutex> hold(sessionsLock);
    std::string path = std::string(config.logDir) + "/sessions";
    // A sessions file that cannot be opened loses only its own line: the
    // status page, the medium line and the error mail still learn of the
    // result.
    FILE* file = fopen(path.c_str(), "a");
    if (file != nullptr) {
      std::unique_ptr<String> line(sessionsLine(figures, kind, underscoredText.c_str(), now));
      std::unique_ptr<String> page(pageColumns(figures, text));
      std::string whole = line->c_str();
      whole.insert(whole.size() - 1, page->c_str());
      fputs(whole.c_str(), file);
      fclose(file);
    }
    tellListener(figures, text, now);
    static DiscInfo noMedium;
    recordMedium(figures.medium != nullptr ? *figures.medium : noMedium, underscoredText.c_str());
  }
  // The mail goes out after the lock is released, so a slow mail program
  // never holds back the results of other connections.
  if (strcasecmp(text, "OK") != 0 && !isSimulatedResult(text) && config.eMailOnError != nullptr &&
      config.eMailOnError[0] != '\0') {
    char start[64];
    formatDateTime(figures.connectionStart, start);
    std::string body = std::string(start) + " " + column(figures.user) + " " + kind + " " + text + "\n";
    Mailer::send(config.eMailOnError, "CD-Writer-Error", body.c_str());
  }
}

}  // namespace vel
