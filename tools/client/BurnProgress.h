// BurnProgress: what a burn is doing, read from the lines the server sends
// while it works (the HINT status words and figures, the forwarded tool
// lines, the verify program's lines). It knows the stage (in the queue,
// writer reserved and waiting for a medium, making the image, writing,
// fixating, verifying, ...), the figures of the stage (percent, MB written
// of the total, the writer's fifo) and the copy being written, and gives
// the texts the client shows: one for a log line per stage change, one for
// the updating line on a terminal. Works on text only; one thread.
#pragma once

#include <string>
#include <vector>

namespace vel::client {

class BurnProgress {
 public:
  enum class Stage {
    kStarting,
    kQueued,
    kMaster,
    kMasterDetected,
    kReserved,
    kDetected,
    kBlanking,
    kImage,
    kImageReady,
    kWriting,
    kFormatting,
    kFixating,
    kClosed,
    kVerifying
  };
  // What a line was, for the display.
  enum class Kind { kStage, kFigures, kInfo, kTool, kOther };

  explicit BurnProgress(int copies = 1) : copies_(copies) {}

  // Takes one line the server sent (not the final reply), arrived at
  // `seconds` on a steady clock (-1: now).
  Kind take(const std::string& line, double seconds = -1);

  Stage stage() const { return stage_; }
  // True while the burn waits for its turn or for a medium: Ctrl-C then
  // cancels it.
  bool cancellable() const;
  // The stage in words, e.g. "waiting in the queue (rank 2)" or
  // "writing", with "copy 2 of 3: " in front when several are written.
  std::string stageText() const;
  // The stage with its figures, e.g. "writing: 120 of 300 MB (40%), fifo
  // 98%, 3.5 MB/s, 0:51 left" (the rate and the time left once the write
  // has gone on for a second).
  std::string statusText() const;
  // The percent of the stage, -1 when it has none yet.
  double percent() const { return percent_; }
  // The verify program's last text line ("" when it did not run).
  const std::string& verifyResult() const { return verifyResult_; }
  // Every line taken, in order (for the receipt).
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool takeHint(const std::string& text);
  std::string rateText() const;
  void takeTool(const std::string& tag, const std::string& text);

  Stage stage_ = Stage::kStarting;
  int copies_;
  int copy_ = 0;
  int rank_ = 0;
  double percent_ = -1;
  int written_ = -1, total_ = -1, fifo_ = -1;
  // The first figures of the write and when they came; the latest time.
  int firstWritten_ = -1;
  double firstSeconds_ = 0, lastSeconds_ = 0;
  std::string verifyResult_;
  std::vector<std::string> lines_;
};

}  // namespace vel::client
