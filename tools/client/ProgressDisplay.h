// ProgressDisplay: how the client shows what happens. On a terminal one
// line is kept updating in place (the upload's bytes, rate and time left;
// the burn's stage and figures) and every other line is printed above
// it; elsewhere (a log, a pipe) the updating line is left out and each
// state change is a line of its own. -q shows only errors, -v also the
// tool lines the server forwards. Errors go to standard error, the rest
// to the given stream. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vel::client {

enum class Verbosity { kQuiet, kNormal, kVerbose };

class ProgressDisplay {
 public:
  ProgressDisplay(FILE* out, bool terminal, Verbosity verbosity);
  ~ProgressDisplay();

  bool terminal() const { return terminal_; }
  Verbosity verbosity() const { return verbosity_; }

  // A line of its own (not shown with -q).
  void line(const std::string& text);
  // A tool line (shown only with -v).
  void tool(const std::string& text);
  // An error (always shown, on standard error).
  void error(const std::string& text);
  // The updating line (a terminal only): redrawn at most ten times a
  // second unless `force`.
  void status(const std::string& text, bool force = false);
  // Leaves the updating line as it stands and goes to a new line.
  void endStatus();

 private:
  void clearStatus();
  void drawStatus();

  FILE* out_;
  bool terminal_;
  Verbosity verbosity_;
  std::string status_;
  bool statusShown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// "12.3 MB" style sizes (B, KB, MB, GB with one decimal from KB on).
std::string sizeText(uint64_t bytes);
// "1:05" (minutes:seconds) or "1:02:05".
std::string durationText(double seconds);
// The upload's updating line: "upload: 1.2 MB of 4.0 MB (30%), 5.1 MB/s,
// 0:01 left, 40 of 400 files".
std::string uploadText(uint64_t sent, uint64_t total, size_t itemsSent, size_t itemsTotal,
                       double seconds);

}  // namespace vel::client
