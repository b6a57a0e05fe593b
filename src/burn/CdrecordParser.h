// CdrecordParser reads the lines that cdrecord prints and keeps what they
// tell: the medium's figures (into a DiscInfo), the progress of a write,
// and a table of the drive commands that failed with their sense data.
// It works on text alone, so it is tested from captured output; Cdrecord
// feeds it the lines of a running child.
//
// The patterns are a table of rows (how to match, the text, the action),
// tried in order; the first row that matches decides. Scanned rows are
// matched with sscanf from the first character that is not a blank (wodim
// indents some lines, the -atip ones for instance).
//
// One parser belongs to one tool run on one thread; no lock. It owns the
// sense texts; the medium record is the connection's and must outlive it.
#pragma once

namespace vel {

struct DiscInfo;

class CdrecordParser {
 public:
  // What a line asks of the run.
  enum Verdict {
    kGoOn = 0,
    // End the run with failure(); the child is left to its owner.
    kFail,
    // Terminate the child first, then end the run with failure().
    kStopAndFail,
  };
  // Line kinds.
  enum LineKind { kOtherLine = 0, kBlocksLine = 1, kProgressLine = 2 };

  static constexpr int kCommands = 256;
  static constexpr int kSenseTextSize = 46;  // 45 characters and the NUL
  // A multi-session write that would leave fewer blocks is stopped and
  // written again without -multi.
  static constexpr int kMultiSessionReserve = 11249;

  // `discInfo` may be null: the lines that would fill it are then ignored.
  explicit CdrecordParser(DiscInfo* discInfo);
  ~CdrecordParser();
  CdrecordParser(const CdrecordParser&) = delete;
  CdrecordParser& operator=(const CdrecordParser&) = delete;

  // Matches one line (without its line end) and updates the state.
  // Returns kGoOn, or the verdict whose message failure() gives.
  Verdict parseLine(const char* line);
  // The message of the last verdict other than kGoOn ("may not fit",
  // "restartWithoutMulti", "can't read first writable address",
  // "Hardware error. Try again!", "Trying to use high speed medium on low
  // speed writer."); a static text.
  const char* failure() const { return failure_; }
  // The tool's own last complaint ("wodim: Cannot get iso9660 size of
  // /dev/scd1" without its name), or null: the cause of a failure that
  // left no sense text.
  const char* toolComplaint() const;

  void allowOverburn() { overburnAllowed_ = true; }
  int lineKind() const { return lineKind_; }
  int fifo() const { return fifo_; }
  // MB written of all tracks so far and MB announced.
  void progress(int& written, int& total) const;
  // The sense text of the first failed command, else "may not fit" when
  // the writer warned so, else "perhaps a DVD+RW" when the medium's
  // manufacturer index is -1, else null. Valid while the parser lives.
  const char* errorText();

  // State of TEST UNIT READY (operation code 0), for the disc check.
  bool unitReady() const;
  bool becomingReady() const;
  bool mediumAbsent() const;
  bool trayClosedOrReady() const;

  int firstFailedCommand() const { return firstFailedCommand_; }
  // The sense text recorded for operation `code`, or null.
  const char* senseText(int code) const;

  // One row of the pattern table.
  enum MatchKind { kScanned, kStartsWith, kContains };
  struct Pattern {
    MatchKind kind;
    const char* text;
    // Numbers a scanned row needs at least.
    int needed;
    Verdict (CdrecordParser::*action)(const char* line, const int* numbers, int count);
  };

 private:
  struct CommandEntry {
    int senseKey = 0;
    int senseCode = 0;
    int senseQualifier = 0;
    char* senseText = nullptr;
    int successes = 0;
  };

  static const Pattern kPatterns[];
  static bool matches(const Pattern& row, const char* line, int* numbers, int& count);
  Verdict fail(const char* message, Verdict verdict);
  CommandEntry* current();

  Verdict onBlocks(const char* line, const int* numbers, int count);
  Verdict onNoWritableAddress(const char* line, const int* numbers, int count);
  Verdict onCommand(const char* line, const int* numbers, int count);
  Verdict onCommandFinished(const char* line, const int* numbers, int count);
  Verdict onSectorSize(const char* line, const int* numbers, int count);
  Verdict onErasable(const char* line, const int* numbers, int count);
  Verdict onNotErasable(const char* line, const int* numbers, int count);
  Verdict onLastChance(const char* line, const int* numbers, int count);
  Verdict onManufacturer(const char* line, const int* numbers, int count);
  Verdict onMayNotFit(const char* line, const int* numbers, int count);
  Verdict onReload(const char* line, const int* numbers, int count);
  Verdict onSenseCode(const char* line, const int* numbers, int count);
  Verdict onSenseKey(const char* line, const int* numbers, int count);
  Verdict onStartWrite(const char* line, const int* numbers, int count);
  Verdict onTrackSize(const char* line, const int* numbers, int count);
  Verdict onTrackProgress(const char* line, const int* numbers, int count);
  Verdict onHighSpeed(const char* line, const int* numbers, int count);

  CommandEntry commands_[kCommands];
  int firstFailedCommand_ = -1;
  int currentCommand_ = -1;
  int currentSenseKey_ = 0;
  bool mayNotFit_ = false;
  bool overburnAllowed_ = false;
  int lineKind_ = kOtherLine;
  int fifo_ = 100;
  int doneMB_ = 0;
  int currentMB_ = 0;
  int lastCompletedTrack_ = -1;
  int totalMB_ = 0;
  DiscInfo* discInfo_;
  const char* failure_ = nullptr;
  char errorText_[kSenseTextSize] = {};
  char toolComplaint_[160] = {};
  void keepToolComplaint(const char* line);
};

}  // namespace vel
