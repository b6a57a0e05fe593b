// Log is the one program log, the global `logger`. Every thread writes to
// it; a mutex guards the output, the repeat count and the last line, so
// lines never interleave and identical consecutive texts are folded into a
// "repeated %d times" line. Lines look like "%02d%02d%02d T%05d L%d %s":
// time of day, kernel thread id, level, text (line feeds become "<br>").
// The amount written follows the log's own settings (level, debug
// categories, folder), which the configuration hands over through
// configure() at start-up and after every reload; until then the level is
// 1, no category is named and there is no folder.
//
// The output pointer is read without the lock only to skip work early;
// every use of the file itself, flushing included, happens under the lock,
// since a reopen on another thread closes the old file.
//
// Signal handlers must not take the lock (the interrupted thread may hold
// it): the daemon's handlers hand their signal to the main thread, which
// logs through the normal path; only the handlers of fatal signals use
// logFromSignal().
//
// Layering: core is the bottom folder and includes no other folder.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>

#include <string>

#include "core/String.h"

namespace vel {

class Log {
 public:
  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens standard output, or logDir + "/log" for appending. A file that
  // cannot be opened leaves the log silent and is told on standard error
  // ("Velserver: cannot open the log file PATH: REASON").
  void open(bool toStdout);
  // Sets the level (lines of a higher level are dropped), the debug
  // categories (a comma-separated list; a debug line is written when its
  // category occurs in it) and the folder of the log file, which the next
  // open or reopen uses. Any thread; the texts are copied (null counts as
  // empty).
  void configure(int level, const char* debug, const char* directory);
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Copies of the texts last given to configure.
  std::string debugCategories() const;
  std::string directory() const;
  // Closes and reopens the log file (not standard output); a log left
  // silent by a failed open tries again. A failure is told as above.
  void reopen();

  void log(int level, const char* text);
  // Consumes a temporary chain; a named non-temporary String is only read.
  void log(int level, String& text);
  // Always destroys and deletes `text` (may be null).
  void log(int level, String* text);
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Written with "L*" when logLevel > 8 or the debug setting contains
  // `category`; bypasses the repeat check.
  void debug(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Consuming forms, written at level 9 as category + " " + text.
  void debug(const char* category, String& text);
  void debug(const char* category, String* text);

  // True when a debug line of `category` would be written.
  bool wantsDebug(const char* category) const;
  bool isOpen() const { return output_ != nullptr; }

  // Async-signal-safe: a line written from the handler of a signal that
  // ends the process. It never blocks on the lock (when the lock is busy
  // the line is dropped) and allocates nothing; a pending "repeated %d
  // times" line is written before it.
  void logFromSignal(int level, const char* text);
  // Writes out what the output stream still buffers.
  void flush();

 private:
  void write(int level, String* text);
  void writeFormatted(int level, const char* format, va_list args);
  void writeLine(const char* mark, const char* text);
  void flushOutput();

  pthread_mutex_t lock_;
  // Guards debug_ and directory_; taken after lock_ where both are held.
  mutable pthread_mutex_t settingsLock_;
  std::atomic<int> level_;
  std::atomic<bool> hasDebug_;
  std::string debug_;
  std::string directory_;
  int repeatCount_;
  String lastLine_;
  std::atomic<FILE*> output_;
  bool outputIsStdout_;
  // Set by open(false): a file is wanted, so a reopen after a failed one
  // tries again.
  bool fileWanted_;
};

// The program log, constructed before main right after the configuration.
extern Log logger;

}  // namespace vel
