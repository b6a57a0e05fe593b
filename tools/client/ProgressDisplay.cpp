/*
 * Prints lines above a status line that is redrawn in place with a carriage return and an
 * erase-to-end sequence. Ordinary lines and errors first erase the status, print their text, then
 * draw the status again from the saved copy. That copy and the shown flag carry the state between
 * calls, and endStatus resets both. The free functions at the end only format figures for the
 * text.
 */
#include "ProgressDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vel::client {

namespace {

size_t terminalWidth(FILE* out) {
  struct winsize size = {};
  // One column stays free, since text that fills the last one can wrap and the carriage return
  // would then go to the wrong row. A width of 80 gives 79, which is also the fallback.
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 79;
}

}  // namespace

ProgressDisplay::ProgressDisplay(FILE* out, bool terminal, Verbosity verbosity)
    : out_(out), terminal_(terminal), verbosity_(verbosity) {}

ProgressDisplay::~ProgressDisplay() { endStatus(); }

void ProgressDisplay::line(const std::string& text) {
  if (verbosity_ == Verbosity::kQuiet) return;
  clearStatus();
  fprintf(out_, "%s\n", text.c_str());
  drawStatus();
  fflush(out_);
}

void ProgressDisplay::tool(const std::string& text) {
  if (verbosity_ == Verbosity::kVerbose) line(text);
}

void ProgressDisplay::error(const std::string& text) {
  clearStatus();
  fflush(out_);
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  drawStatus();
  fflush(out_);
}

void ProgressDisplay::status(const std::string& text, bool force) {
  if (!terminal_ || verbosity_ == Verbosity::kQuiet) return;
  auto now = std::chrono::steady_clock::now();
  // Saved before the rate check, so a text skipped within the 100 ms still appears at the next
  // draw.
  status_ = text;
  if (!force && statusShown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  drawStatus();
  fflush(out_);
}

void ProgressDisplay::endStatus() {
  if (statusShown_) {
    // Brings out the newest text if status held it back, so the line left behind is current.
    drawStatus();
    fputc('\n', out_);
    fflush(out_);
  }
  statusShown_ = false;
  status_.clear();
}

void ProgressDisplay::clearStatus() {
  if (statusShown_) fputs("\r\033[K", out_);
}

void ProgressDisplay::drawStatus() {
  if (!terminal_ || status_.empty()) return;
  std::string shown = status_;
  size_t width = terminalWidth(out_);
  if (shown.size() > width) {
    // Cut at a character boundary, not inside a UTF-8 sequence.
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) cut--;
    shown.resize(cut);
  }
  fprintf(out_, "\r%s\033[K", shown.c_str());
  statusShown_ = true;
}

std::string sizeText(uint64_t bytes) {
  char text[32];
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) {
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
  }
  // 1536 bytes give "1.5 KB". The unit stops at TB, beyond which only the number grows.
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit++;
  }
  snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string durationText(double seconds) {
  // Rounds to the nearest second, so 59.6 gives "1:00". Negative input gives "0:00".
  long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
  char text[32];
  if (s >= 3600) {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

std::string uploadText(uint64_t sent, uint64_t total, size_t itemsSent, size_t itemsTotal,
                       double seconds) {
  int percent = total > 0 ? static_cast<int>(100.0 * static_cast<double>(sent) /
                                             static_cast<double>(total))
                          : 100;
  std::string text = "upload: " + sizeText(sent) + " of " + sizeText(total) + " (" +
                     std::to_string(percent) + "%)";
  // The rate waits for 0.2 seconds and a first byte, which also keeps the division below from a
  // rate of zero.
  if (seconds > 0.2 && sent > 0) {
    double rate = static_cast<double>(sent) / seconds;
    text += ", " + sizeText(static_cast<uint64_t>(rate)) + "/s, " +
            durationText(static_cast<double>(total - sent) / rate) + " left";
  }
  return text + ", " + std::to_string(itemsSent) + " of " + std::to_string(itemsTotal) +
         (itemsTotal == 1 ? " item" : " items");
}

}  // namespace vel::client
