/*
 * Turns the server's lines during a burn into a stage, its figures and the texts shown for them.
 * take() records a line, notes its time and passes it by its first word to takeHint() or
 * takeTool(), which update the fields; its result tells the caller what kind of display the line
 * deserves. The text methods only read those fields, so they describe the state after the latest
 * line. A stage word clears the figures, which keeps numbers of one stage out of the next.
 */
#include "BurnProgress.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "ProgressDisplay.h"

namespace vel::client {

namespace {

struct StageWord {
  const char* word;  // the HINT text
  BurnProgress::Stage stage;
  const char* text;  // what the user reads
};

// The words must equal the server's HINT text in full. Several words may share a stage, but
// textOf() shows the text of the first matching row.
const StageWord kStageWords[] = {
    {"waiting for master CD", BurnProgress::Stage::kMaster, "insert the master CD into the reader"},
    {"master CD detected", BurnProgress::Stage::kMasterDetected, "master CD detected"},
    {"writer reserved", BurnProgress::Stage::kReserved, "writer reserved, insert a medium"},
    {"CD detected", BurnProgress::Stage::kDetected, "medium detected"},
    {"blanking TOC", BurnProgress::Stage::kBlanking, "blanking the medium"},
    {"making image", BurnProgress::Stage::kImage, "making the image"},
    {"image ready", BurnProgress::Stage::kImageReady, "image ready"},
    {"cdrecord started", BurnProgress::Stage::kWriting, "writing"},
    {"growisofs started", BurnProgress::Stage::kWriting, "writing"},
    {"dvd-format started", BurnProgress::Stage::kFormatting, "formatting"},
    {"fixating", BurnProgress::Stage::kFixating, "fixating"},
    {"CD was closed", BurnProgress::Stage::kClosed, "disc closed"},
    {"verifying", BurnProgress::Stage::kVerifying, "verifying"},
};

const char* textOf(BurnProgress::Stage stage) {
  for (const StageWord& w : kStageWords) {
    if (w.stage == stage) return w.text;
  }
  // Queued and starting have no row above; any other stage added without one would read
  // "starting".
  return stage == BurnProgress::Stage::kQueued ? "waiting in the queue" : "starting";
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

BurnProgress::Kind BurnProgress::take(const std::string& line, double seconds) {
  lines_.push_back(line);
  if (seconds < 0) {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Set before takeHint(), which copies it as the start time of the write's first figures.
  lastSeconds_ = seconds;
  size_t blank = line.find(' ');
  std::string tag = line.substr(0, blank);
  std::string text = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (tag == "HINT") {
    Stage before = stage_;
    int rankBefore = rank_;
    if (!takeHint(text)) return Kind::kOther;
    // A new rank counts as a stage change even though the stage stays queued, so moving from rank
    // 3 to rank 2 gets its own log line.
    return stage_ != before || rank_ != rankBefore ? Kind::kStage : Kind::kFigures;
  }
  if (tag == "INFO") return Kind::kInfo;
  if (tag == "CDRECORD" || tag == "MKISOFS" || tag == "Velverify") {
    takeTool(tag, text);
    return Kind::kTool;
  }
  return Kind::kOther;
}

bool BurnProgress::takeHint(const std::string& text) {
  for (const StageWord& w : kStageWords) {
    if (text == w.word) {
      // This hint comes once per copy, so counting it gives the number of the copy being written.
      if (w.stage == Stage::kReserved) copy_++;
      stage_ = w.stage;
      percent_ = -1;
      written_ = total_ = fifo_ = firstWritten_ = -1;
      return true;
    }
  }
  int a = 0, b = 0;
  double value = 0;
  if (sscanf(text.c_str(), "rank %d", &a) == 1) {
    stage_ = Stage::kQueued;
    rank_ = a;
  } else if (sscanf(text.c_str(), "percentDone %lf", &value) == 1) {
    percent_ = value;
  } else if (sscanf(text.c_str(), "Track %*d: %d of %d", &a, &b) == 2) {
    written_ = a;
    total_ = b;
    // "Track 01: 120 of 300" gives 40 percent. A total of 0 counts as complete, which avoids
    // dividing by zero.
    percent_ = b > 0 ? 100.0 * a / b : 100;
    if (firstWritten_ < 0) {
      firstWritten_ = a;
      firstSeconds_ = lastSeconds_;
    }
  } else {
    // Known hints that change nothing here; true makes take() report them as figures, unlike
    // unknown ones.
    return startsWith(text, "capacity ") || startsWith(text, "KByte ") ||
           startsWith(text, "msinfo ");
  }
  return true;
}

void BurnProgress::takeTool(const std::string& tag, const std::string& text) {
  if (tag == "CDRECORD") {
    const char* fifo = strstr(text.c_str(), "(fifo");
    int value = 0;
    if (fifo != nullptr && sscanf(fifo, "(fifo %d%%", &value) == 1) fifo_ = value;
    return;
  }
  if (tag != "Velverify") return;
  int megabytes = 0;
  char rest = 0;
  // A bare number such as "120" converts exactly one value and is progress, not a result. "120
  // files" converts two and "OK" none, so both are kept; empty text is ruled out separately.
  if (sscanf(text.c_str(), "%d%c", &megabytes, &rest) != 1 && !text.empty()) verifyResult_ = text;
}

// Decides whether Ctrl-C sends a cancel line or only a warning, so a stage belongs here only if
// the server is still waiting in it.
bool BurnProgress::cancellable() const {
  return stage_ == Stage::kStarting || stage_ == Stage::kQueued || stage_ == Stage::kMaster ||
         stage_ == Stage::kReserved;
}

std::string BurnProgress::stageText() const {
  std::string text;
  if (copies_ > 1 && copy_ > 0) {
    text = "copy " + std::to_string(copy_) + " of " + std::to_string(copies_) + ": ";
  }
  text += textOf(stage_);
  if (stage_ == Stage::kQueued) text += " (rank " + std::to_string(rank_) + ")";
  return text;
}

std::string BurnProgress::rateText() const {
  double elapsed = lastSeconds_ - firstSeconds_;
  // Growth and a full second are required, so the rate is above zero when the time left is divided
  // by it. From 20 to 120 MB in 25 seconds gives 4.0 MB/s; with a total of 300 MB, 45 seconds are
  // left.
  if (firstWritten_ < 0 || written_ <= firstWritten_ || elapsed < 1) return "";
  double rate = (written_ - firstWritten_) / elapsed;
  char text[48];
  snprintf(text, sizeof text, ", %.1f MB/s", rate);
  return text +
         (total_ > written_ ? ", " + durationText((total_ - written_) / rate) + " left" : std::string());
}

std::string BurnProgress::statusText() const {
  std::string text = stageText();
  char figures[96] = "";
  // The fifo figure comes from separate tool lines, so it may be missing while the megabytes are
  // known; a stage with only a percent shows just that.
  if (written_ >= 0 && fifo_ >= 0) {
    snprintf(figures, sizeof figures, ": %d of %d MB (%.0f%%), fifo %d%%", written_, total_,
             percent_, fifo_);
  } else if (written_ >= 0) {
    snprintf(figures, sizeof figures, ": %d of %d MB (%.0f%%)", written_, total_, percent_);
  } else if (percent_ >= 0) {
    snprintf(figures, sizeof figures, ": %.0f%%", percent_);
  }
  return text + figures + rateText();
}

}  // namespace vel::client
