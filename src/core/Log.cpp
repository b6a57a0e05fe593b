#include "core/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/Version.h"

namespace vel {

// Constructed right after the configuration, which hands over the log's
// settings once it has read them.
__attribute__((init_priority(104))) Log logger;

namespace {

constexpr int kFormatSize = 1024;

// Set while this thread holds the log's lock, so that a line asked for from
// inside the locked section is dropped instead of deadlocking.
thread_local bool insideLock = false;

int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

// This thread's id, asked for once per thread: a line per request would
// otherwise cost a system call each. A forked child starts afresh, since
// its one thread has an id of its own.
thread_local int knownThreadId = 0;

void forgetThreadId() { knownThreadId = 0; }

int cachedThreadId() {
  static const bool registered = pthread_atfork(nullptr, nullptr, forgetThreadId) == 0;
  (void)registered;
  if (knownThreadId == 0) knownThreadId = threadId();
  return knownThreadId;
}

// "%02d%02d%02d T%05d " with the local time of day and the calling thread.
void formatPrefix(char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  snprintf(out, size, "%02d%02d%02d T%05d ", local.tm_hour, local.tm_min, local.tm_sec, cachedThreadId());
}

// The log file path: the folder + "/log", trailing slashes removed.
void logFilePath(const std::string& dir, char* out, size_t size) {
  snprintf(out, size, "%s/log", dir.c_str());
  size_t n = strlen(out);
  while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
}

// Opens the log file for appending. The log cannot tell of its own
// failure, so that goes to standard error (the terminal or the service
// manager's journal) and the log stays silent until a reopen succeeds.
FILE* openLogFile(const std::string& dir) {
  char path[4096];
  logFilePath(dir, path, sizeof path);
  FILE* opened = fopen(path, "ae");
  if (opened == nullptr) {
    int error = errno;
    fprintf(stderr, "%s: cannot open the log file %s: %s\n", kProgramName, path, strerror(error));
  }
  return opened;
}

// Appends the decimal digits of `value`, at least `width` of them.
char* putNumber(char* out, char* end, long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width && n < 20) digits[n++] = '0';
  while (n > 0 && out < end) *out++ = digits[--n];
  return out;
}

char* putText(char* out, char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

// Local time offset from UTC in seconds, taken when the log is opened so
// that signal handlers need not call localtime.
long zoneOffset = 0;

// Formats one complete log line without allocation or locks.
int formatSignalLine(char* line, size_t size, int level, const char* text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long day = ((now.tv_sec + zoneOffset) % 86400 + 86400) % 86400;
  char* out = line;
  char* end = line + size - 1;
  out = putNumber(out, end, day / 3600, 2);
  out = putNumber(out, end, day / 60 % 60, 2);
  out = putNumber(out, end, day % 60, 2);
  out = putText(out, end, " T");
  out = putNumber(out, end, threadId(), 5);
  out = putText(out, end, " L");
  out = putNumber(out, end, level, 1);
  out = putText(out, end, " ");
  out = putText(out, end, text);
  *out++ = '\n';
  return static_cast<int>(out - line);
}

// "repeated %d times" and a line feed, without allocation or locks.
int formatRepeatLine(char* line, size_t size, int count) {
  char* out = line;
  char* end = line + size - 1;
  out = putText(out, end, "repeated ");
  out = putNumber(out, end, count, 1);
  out = putText(out, end, " times\n");
  return static_cast<int>(out - line);
}

}  // namespace

Log::Log()
    : level_(1),
      hasDebug_(false),
      repeatCount_(0),
      output_(nullptr),
      outputIsStdout_(false),
      fileWanted_(false) {
  pthread_mutex_init(&lock_, nullptr);
  pthread_mutex_init(&settingsLock_, nullptr);
}

Log::~Log() {
  // The file stays open until the process ends; only flush it.
  if (output_ != nullptr) fflush(output_);
}

void Log::open(bool toStdout) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  zoneOffset = local.tm_gmtoff;
  FILE* opened;
  if (toStdout) {
    opened = stdout;
  } else {
    opened = openLogFile(directory());
  }
  pthread_mutex_lock(&lock_);
  // Opening again replaces the previous file rather than leaking it.
  if (output_ != nullptr && output_ != stdout && output_ != opened) fclose(output_);
  output_ = opened;
  outputIsStdout_ = toStdout;
  fileWanted_ = !toStdout;
  pthread_mutex_unlock(&lock_);
}

void Log::reopen() {
  pthread_mutex_lock(&lock_);
  if (output_ != nullptr && !outputIsStdout_) {
    fclose(output_);
    output_ = openLogFile(directory());
  } else if (output_ == nullptr && fileWanted_) {
    // A log that went silent after a failed open or reopen tries again.
    output_ = openLogFile(directory());
  }
  pthread_mutex_unlock(&lock_);
}

void Log::configure(int level, const char* debug, const char* directory) {
  pthread_mutex_lock(&settingsLock_);
  debug_ = debug != nullptr ? debug : "";
  directory_ = directory != nullptr ? directory : "";
  hasDebug_ = !debug_.empty();
  pthread_mutex_unlock(&settingsLock_);
  level_ = level;
}

std::string Log::debugCategories() const {
  pthread_mutex_lock(&settingsLock_);
  std::string copy = debug_;
  pthread_mutex_unlock(&settingsLock_);
  return copy;
}

std::string Log::directory() const {
  pthread_mutex_lock(&settingsLock_);
  std::string copy = directory_;
  pthread_mutex_unlock(&settingsLock_);
  return copy;
}

bool Log::wantsDebug(const char* category) const {
  if (level() > 8) return true;
  if (!hasDebug_ || category == nullptr) return false;
  pthread_mutex_lock(&settingsLock_);
  bool named = strstr(debug_.c_str(), category) != nullptr;
  pthread_mutex_unlock(&settingsLock_);
  return named;
}

void Log::log(int level, const char* text) { log(level, String::empty + text); }

void Log::log(int level, String& text) {
  if (text.isTemporary()) {
    log(level, &text);
  } else {
    if (level <= this->level()) write(level, new String(text.buffer() ? *text.buffer() : StringBuffer(0)));
  }
}

void Log::log(int level, String* text) {
  if (text == nullptr) return;
  if (level <= this->level()) {
    write(level, text);
  } else {
    delete text;
  }
}

void Log::info(const char* format, ...) {
  if (level() <= 2) return;
  va_list args;
  va_start(args, format);
  writeFormatted(3, format, args);
  va_end(args);
}

void Log::verbose(const char* format, ...) {
  if (level() <= 3) return;
  va_list args;
  va_start(args, format);
  writeFormatted(4, format, args);
  va_end(args);
}

void Log::writeFormatted(int level, const char* format, va_list args) {
  char text[kFormatSize];
  vsnprintf(text, sizeof text, format, args);
  write(level, new String(text));
}

void Log::debug(const char* category, const char* format, ...) {
  if (insideLock || !wantsDebug(category) || output_ == nullptr) return;
  char text[kFormatSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  pthread_mutex_lock(&lock_);
  writeLine("L*", text);
  flushOutput();
  pthread_mutex_unlock(&lock_);
}

void Log::debug(const char* category, String& text) {
  if (text.isTemporary()) {
    debug(category, &text);
  } else if (wantsDebug(category)) {
    write(9, &(String::empty + category + " " + text));
  }
}

void Log::debug(const char* category, String* text) {
  if (text == nullptr) return;
  if (wantsDebug(category)) {
    write(9, &(String::empty + category + " " + *text));
  }
  delete text;
}

void Log::writeLine(const char* mark, const char* text) {
  if (output_ == nullptr) return;
  char prefix[64];
  formatPrefix(prefix, sizeof prefix);
  fprintf(output_, "%s%s %s\n", prefix, mark, text);
}

void Log::write(int level, String* text) {
  // A line asked for from inside the locked section is dropped at once.
  if (insideLock || output_ == nullptr) {
    delete text;
    return;
  }
  // Line feeds inside the text never start a new line.
  StringBuffer line(0);
  const StringBuffer* source = text->buffer();
  for (int i = 0; source != nullptr && i < source->length(); i++) {
    int c = source->charAt(i);
    if (c == '\n') {
      line.insert(line.length(), "<br>");
    } else {
      line.insert(line.length(), static_cast<char>(c));
    }
  }
  delete text;
  // The line, kept afterwards as the last line, and its bytes are made
  // before the lock is taken: nothing inside the locked section may
  // allocate a text, since the text classes themselves log (the
  // live-buffer report) and would wait for this same lock.
  String* keep = new String(line);
  const char* bytes = keep->c_str();
  char mark[16];
  snprintf(mark, sizeof mark, "L%d", level);

  pthread_mutex_lock(&lock_);
  insideLock = true;
  if (keep->equals(lastLine_)) {
    repeatCount_++;
  } else {
    if (repeatCount_ > 0 && output_ != nullptr) {
      fprintf(output_, "repeated %d times\n", repeatCount_);
    }
    repeatCount_ = 0;
    writeLine(mark, bytes);
  }
  lastLine_ = keep;  // swaps the buffers; frees the old one without logging
  flushOutput();
  insideLock = false;
  pthread_mutex_unlock(&lock_);
}

// Called with the lock held: a reopen on another thread may otherwise
// close the file between the line and its flush.
void Log::flushOutput() {
  FILE* out = output_;
  if (out != nullptr) fflush(out);
}

void Log::flush() {
  pthread_mutex_lock(&lock_);
  flushOutput();
  pthread_mutex_unlock(&lock_);
}

void Log::logFromSignal(int level, const char* text) {
  if (level > this->level() || output_ == nullptr) return;
  // Never wait for the lock: the interrupted thread may be holding it.
  if (pthread_mutex_trylock(&lock_) != 0) return;
  if (output_ != nullptr) {
    // Every line is flushed under the lock, so the stream holds nothing
    // that this write could overtake.
    char line[512];
    int n = 0;
    if (repeatCount_ > 0) n = formatRepeatLine(line, sizeof line, repeatCount_);
    repeatCount_ = 0;
    n += formatSignalLine(line + n, sizeof line - n, level, text);
    ssize_t ignored = ::write(fileno(output_), line, n);
    (void)ignored;
  }
  pthread_mutex_unlock(&lock_);
}

}  // namespace vel
