/*
 * Turns the lines of a cdrecord or wodim run into state: the pattern table picks one handler for a
 * line, and the handler updates the medium record, the progress sums or the table of drive
 * commands. The sense data relies on line order: a CDB line selects and clears an entry, the Sense
 * Key and Sense Code lines fill it, and the finishing line counts a success if it is still clear.
 * A warning about room is only remembered; the verdict on it falls later, at the last chance to
 * quit. The query methods answer from what has been gathered so far.
 */
#include "burn/CdrecordParser.h"

#include <cstdio>
#include <cstring>

#include "burn/DiscInfo.h"

namespace vel {

using P = CdrecordParser;

// The order is the order of matching: the first row that matches decides.
const CdrecordParser::Pattern CdrecordParser::kPatterns[] = {
    {kScanned, "Blocks total: %d Blocks current: %d Blocks remaining: %d", 3, &P::onBlocks},
    {kContains, "Cannot read first writable address", 0, &P::onNoWritableAddress},
    {kScanned, "CDB: %x", 1, &P::onCommand},
    {kStartsWith, "cmd finished", 0, &P::onCommandFinished},
    {kScanned, "Current Secsize: %d", 1, &P::onSectorSize},
    {kContains, "Is erasable", 0, &P::onErasable},
    {kContains, "Is not erasable", 0, &P::onNotErasable},
    {kContains, "Last chance to quit", 0, &P::onLastChance},
    {kScanned, "Manuf. index: %d", 1, &P::onManufacturer},
    {kContains, "may not fit on current disk", 0, &P::onMayNotFit},
    {kContains, "Re-load disk and hit <CR>", 0, &P::onReload},
    {kScanned, "Sense Code: %x Qual %x", 2, &P::onSenseCode},
    {kScanned, "Sense Key: %x", 1, &P::onSenseKey},
    {kScanned, "Starting to write CD/DVD at speed %d", 1, &P::onStartWrite},
    {kScanned, "Track %d: audio %d", 2, &P::onTrackSize},
    {kScanned, "Track %d: data %d", 2, &P::onTrackSize},
    {kScanned, "Track %d: %d of %d MB written (fifo %d", 3, &P::onTrackProgress},
    {kContains, "Trying to use high speed medium on low speed writer.", 0, &P::onHighSpeed},
};

CdrecordParser::CdrecordParser(DiscInfo* discInfo) : discInfo_(discInfo) {}

CdrecordParser::~CdrecordParser() {
  for (CommandEntry& entry : commands_) delete[] entry.senseText;
}

bool CdrecordParser::matches(const Pattern& row, const char* line, int* numbers, int& count) {
  count = 0;
  if (row.kind == kContains) return strstr(line, row.text) != nullptr;
  line += strspn(line, " \t");
  if (row.kind == kStartsWith) return strncmp(line, row.text, strlen(row.text)) == 0;
  // Scanned rows: every conversion is %d or %x into an int.
  count = sscanf(line, row.text, &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
  // A row may need fewer numbers than it scans: track progress needs 3 of 4, so a line without a
  // fifo figure still matches. "Track 01: 10 of 600 MB written" stops the audio and data rows at a
  // count of 1, below their 2, and so reaches the progress row.
  return count >= row.needed;
}

CdrecordParser::Verdict CdrecordParser::parseLine(const char* line) {
  // Reset for each line, so lineKind() and fifo() describe the latest line alone; the null at the
  // end of output resets them too.
  lineKind_ = kOtherLine;
  fifo_ = 100;
  if (line == nullptr) return kGoOn;
  // Comes before the matching, because the first matching row returns at once and its line may be
  // a complaint as well.
  keepToolComplaint(line);
  // A row that fails midway can leave numbers behind for the next one, so a handler must read only
  // those that its count covers.
  int numbers[4] = {0, 0, 0, 0};
  for (const Pattern& row : kPatterns) {
    int count = 0;
    if (matches(row, line, numbers, count)) return (this->*row.action)(line, numbers, count);
  }
  return kGoOn;
}

// Keeps the pointer and not a copy, so the message must be a static text.
CdrecordParser::Verdict CdrecordParser::fail(const char* message, Verdict verdict) {
  failure_ = message;
  return verdict;
}

// Null before the first CDB line and for a code outside 0 to 255; callers must test it.
CdrecordParser::CommandEntry* CdrecordParser::current() {
  if (currentCommand_ < 0 || currentCommand_ >= kCommands) return nullptr;
  return &commands_[currentCommand_];
}

CdrecordParser::Verdict CdrecordParser::onBlocks(const char*, const int* n, int) {
  lineKind_ = kBlocksLine;
  if (discInfo_ != nullptr) {
    discInfo_->blocksTotal = n[0];
    discInfo_->blocksCurrent = n[1];
    discInfo_->blocksRemaining = n[2];
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onNoWritableAddress(const char*, const int*, int) {
  return fail(
      "can't read first writable address: the disc is closed (not blank, no room for another session)",
      kFail);
}

CdrecordParser::Verdict CdrecordParser::onCommand(const char*, const int* n, int) {
  currentCommand_ = n[0];
  CommandEntry* entry = current();
  if (entry != nullptr) {
    // The first CDB byte, the operation code, is the index. Old sense data goes so that the
    // outcome belongs to this issue of the command, while successes keeps counting over the whole
    // run.
    entry->senseKey = entry->senseCode = entry->senseQualifier = 0;
    delete[] entry->senseText;
    entry->senseText = nullptr;
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onCommandFinished(const char*, const int*, int) {
  CommandEntry* entry = current();
  if (entry != nullptr && entry->senseKey == 0 && entry->senseCode == 0 && entry->senseQualifier == 0) {
    entry->successes++;
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onSectorSize(const char*, const int* n, int) {
  if (discInfo_ != nullptr) discInfo_->sectorSize = n[0];
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onErasable(const char*, const int*, int) {
  if (discInfo_ != nullptr) discInfo_->erasable = 1;
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onNotErasable(const char*, const int*, int) {
  if (discInfo_ != nullptr) discInfo_->erasable = 0;
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onLastChance(const char*, const int*, int) {
  // By now the start line has told the session mode. The room warning goes before the reserve
  // test. In multi-session mode 11249 remaining blocks stop the run and 11250 let it go on.
  if (mayNotFit_) return fail("may not fit", kStopAndFail);
  if (discInfo_ != nullptr && discInfo_->singleSession == 0 &&
      discInfo_->blocksRemaining <= kMultiSessionReserve) {
    return fail("restartWithoutMulti", kStopAndFail);
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onManufacturer(const char*, const int* n, int) {
  if (discInfo_ != nullptr) discInfo_->manufacturerIndex = n[0];
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onMayNotFit(const char*, const int*, int) {
  // Overburning must be allowed before this line is parsed; allowing it later does not clear a
  // warning already kept.
  mayNotFit_ = !overburnAllowed_;
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onReload(const char*, const int*, int) {
  return fail("Hardware error. Try again!", kFail);
}

CdrecordParser::Verdict CdrecordParser::onSenseCode(const char* line, const int* n, int) {
  CommandEntry* entry = current();
  if (entry == nullptr) return kGoOn;
  // Set once, since errorText() reports the first failure; later failures still fill their own
  // entries.
  if (firstFailedCommand_ < 0) firstFailedCommand_ = currentCommand_;
  // The key came on an earlier line of its own, so it is taken from currentSenseKey_.
  entry->senseKey = currentSenseKey_;
  entry->senseCode = n[0];
  entry->senseQualifier = n[1];
  const char* open = strchr(line, '(');
  const char* close = strchr(line, ')');
  if (open != nullptr && close != nullptr && open < close) {
    // "(medium not present)" gives a length of 18; a text over 45 characters is cut to leave room
    // for the NUL. Without a pair of parentheses the codes are stored but no text.
    size_t length = static_cast<size_t>(close - open - 1);
    if (length > kSenseTextSize - 1) length = kSenseTextSize - 1;
    delete[] entry->senseText;
    entry->senseText = new char[length + 1];
    memcpy(entry->senseText, open + 1, length);
    entry->senseText[length] = '\0';
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onSenseKey(const char*, const int* n, int) {
  currentSenseKey_ = n[0];
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onStartWrite(const char* line, const int* n, int) {
  if (discInfo_ == nullptr) return kGoOn;
  discInfo_->writeSpeed = n[0] == 0 ? 1 : n[0];
  // A line naming neither mode leaves singleSession as it was, and onLastChance() then decides on
  // that older value.
  if (strstr(line, "multi session") != nullptr) {
    discInfo_->singleSession = 0;
  } else if (strstr(line, "single session") != nullptr) {
    discInfo_->singleSession = 1;
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onTrackSize(const char*, const int* n, int) {
  // Every announced track adds its size; the sum is made in long long so that it cannot overflow
  // before boundedFigure() gets it.
  totalMB_ = boundedFigure(static_cast<long long>(totalMB_) + n[1]);
  return kGoOn;
}

// Finished tracks are summed in doneMB_ and the running one is held in currentMB_. After "Track 1:
// 600 of 600" and "Track 2: 50 of 100" these are 600 and 50, so progress() reports 650.
CdrecordParser::Verdict CdrecordParser::onTrackProgress(const char*, const int* n, int count) {
  lineKind_ = kProgressLine;
  fifo_ = count >= 4 ? n[3] : 100;
  // A track's last figure may come twice (the final line repeated at its
  // end): it counts once.
  if (n[1] == n[2] && n[0] == lastCompletedTrack_) {
    currentMB_ = 0;
  } else if (n[1] == n[2]) {
    doneMB_ = boundedFigure(static_cast<long long>(doneMB_) + n[1]);
    currentMB_ = 0;
    lastCompletedTrack_ = n[0];
  } else {
    currentMB_ = n[1];
  }
  return kGoOn;
}

CdrecordParser::Verdict CdrecordParser::onHighSpeed(const char*, const int*, int) {
  return fail("Trying to use high speed medium on low speed writer.", kFail);
}

void CdrecordParser::progress(int& written, int& total) const {
  written = boundedFigure(static_cast<long long>(doneMB_) + currentMB_);
  total = totalMB_;
}

void CdrecordParser::keepToolComplaint(const char* line) {
  const char* text = nullptr;
  if (strncmp(line, "wodim: ", 7) == 0) text = line + 7;
  if (strncmp(line, "cdrecord: ", 10) == 0) text = line + 10;
  // Its many warnings ("Warning: Cannot raise RLIMIT_MEMLOCK ...") name
  // no cause.
  if (text == nullptr || strstr(text, "Warning") != nullptr) return;
  // Each new complaint replaces the one before, so the last remains, cut to 159 characters.
  snprintf(toolComplaint_, sizeof toolComplaint_, "%s", text);
}

const char* CdrecordParser::toolComplaint() const {
  return toolComplaint_[0] != '\0' ? toolComplaint_ : nullptr;
}

const char* CdrecordParser::errorText() {
  // Null when no command failed, but also when the first failed command was issued again and its
  // text cleared; the next reasons are then tried.
  const char* text = senseText(firstFailedCommand_);
  if (text != nullptr) {
    snprintf(errorText_, sizeof errorText_, "%s", text);
    return errorText_;
  }
  if (mayNotFit_) return "may not fit";
  if (discInfo_ != nullptr && discInfo_->manufacturerIndex == -1) return "perhaps a DVD+RW";
  return nullptr;
}

const char* CdrecordParser::senseText(int code) const {
  if (code < 0 || code >= kCommands) return nullptr;
  return commands_[code].senseText;
}

// Successes are never taken back, so this stays true once one TEST UNIT READY has succeeded,
// whereas the sense checks below follow its latest issue.
bool CdrecordParser::unitReady() const { return commands_[0].successes > 0; }

bool CdrecordParser::becomingReady() const {
  // Sense code 4 with qualifier 1 is the SCSI report of a unit in the process of becoming ready.
  return commands_[0].senseCode == 4 && commands_[0].senseQualifier == 1;
}

bool CdrecordParser::mediumAbsent() const { return commands_[0].senseCode == 0x3A; }

bool CdrecordParser::trayClosedOrReady() const {
  // Code 0x3A means no medium, and qualifier 1 adds that the tray is closed.
  return (commands_[0].senseCode == 0x3A && commands_[0].senseQualifier == 1) || unitReady();
}

}  // namespace vel
