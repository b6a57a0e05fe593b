/*
 * Supplies the pieces from which a cdrecord run is put together, plus the silence limit for tools
 * in general. A caller adds the options, names the run log, then reads lines through nextToolLine
 * and passes each to followCdrecordLine, which updates the client and the shared writerTable
 * entry. After the last line finishCdrecord turns the exit result into a normal return or an
 * exception. Exceptions are heap objects thrown by pointer, so whoever catches one must delete it
 * or throw it on.
 */
#include "burn/WriteProgress.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "burn/BurnConnection.h"
#include "burn/Cdrecord.h"
#include "burn/DiscInfo.h"
#include "burn/DriveTable.h"
#include "burn/BurnSettings.h"
#include "core/Exception.h"
#include "core/String.h"

namespace vel {

namespace {

constexpr int kDefaultSilenceSeconds = 600;
int silenceForTesting = 0;

int silenceFromEnvironment() {
  const char* text = getenv("VEL_TOOL_SILENCE_SECONDS");
  if (text == nullptr) return kDefaultSilenceSeconds;
  int seconds = atoi(text);
  // atoi gives 0 for text without a leading number, so "abc", "0" and "-5" all end at 600.
  return seconds > 0 ? seconds : kDefaultSilenceSeconds;
}

DriveStatus& writerStatus(BurnConnection& connection) {
  return writerTable[connection.writerIndex];
}

}  // namespace

int toolSilenceSeconds() {
  // The environment is read on the first call only; later changes to the variable have no effect.
  // The testing override is looked at on every call and wins while it is positive.
  static const int fromEnvironment = silenceFromEnvironment();
  return silenceForTesting > 0 ? silenceForTesting : fromEnvironment;
}

void setToolSilenceSecondsForTesting(int seconds) { silenceForTesting = seconds; }

Exception* newSilenceError(const char* tool, int seconds) {
  return new Exception("%s gives no output for %d seconds", tool, seconds);
}

const char* nextToolLine(Process& process, const char* tool) {
  int seconds = toolSilenceSeconds();
  try {
    return process.nextLine(seconds);
  } catch (Exception* error) {
    std::unique_ptr<Exception> owned(error);
    // A timeout is known only by the exact text "timeout". Any other exception goes on unchanged,
    // and release() gives it up so that the unique_ptr does not delete what the next handler
    // receives.
    if (strcmp(error->what(), "timeout") != 0) throw owned.release();
    // The tool is ended before the throw, so the caller's error handling does not meet a process
    // that is still hanging.
    process.terminate();
    throw newSilenceError(tool, seconds);
  }
}

void setRunLog(BurnConnection& connection, Process& process) {
  std::unique_ptr<String> name(connection.newRunLogName());
  process.setLogFile(name->c_str());
}

bool laserIsOff(BurnConnection& connection) {
  // Either switch alone is enough. The same answer adds "-dummy" to a write and makes the verify
  // step return at once, as there is no new data to compare.
  return connection.getOptions().laserOff != 0 || !connection.settings().laser;
}

bool isSimulatedResult(const char* text) {
  // text[2] is looked at before anything behind it: "OK" ends there.
  return text != nullptr && strncmp(text, "OK", 2) == 0 && (text[2] == ' ' || text[2] == '_') &&
         strncmp(text + 3, "simulation", 10) == 0;
}

void addGracetime(const BurnSettings& settings, Process& cdrecord) {
  if (settings.gracetimeSet) cdrecord.addArg("gracetime=%d", settings.gracetime);
}

void addWriterOptions(BurnConnection& connection, Cdrecord& cdrecord) {
  Options& options = connection.getOptions();
  const BurnSettings& settings = connection.settings();
  if (settings.burnProof) cdrecord.addArg("driveropts=burnproof");
  if (laserIsOff(connection)) cdrecord.addArg("-dummy");
  addGracetime(settings, cdrecord);
  if (options.closeCD == 0) cdrecord.addArg("-multi");
  cdrecord.addArg("speed=%d", options.speed);
}

void capacityFigures(const DiscInfo& info, int figures[3]) {
  int k = info.sectorSize / 512;
  // The reserve taken off the remaining blocks is larger when the current and total counts are
  // equal.
  int overhead = info.blocksCurrent == info.blocksTotal ? 11250 : 6750;
  long long remaining = static_cast<long long>(info.blocksRemaining) - overhead;
  // With fewer blocks left than the reserve the client is told 0, not a negative capacity.
  if (remaining < 0) remaining = 0;
  // 64-bit products: a DVD's block count times k stays in range.
  figures[0] = static_cast<int>(static_cast<long long>(info.blocksTotal) * k / 2);
  figures[1] = static_cast<int>(static_cast<long long>(info.blocksCurrent) * k / 2);
  // For 2048-byte sectors k is 4: 300000 remaining blocks less 11250 leave 288750, reported as
  // 577500 KB.
  figures[2] = static_cast<int>(remaining * k / 2);
}

void followCdrecordLine(BurnConnection& connection, Cdrecord& cdrecord, const char* line) {
  followCdrecordLine(connection, cdrecord.parser(), line);
}

void followCdrecordLine(BurnConnection& connection, const CdrecordParser& cdrecord, const char* line) {
  connection.message("CDRECORD", "%s", line);
  DriveStatus& status = writerStatus(connection);
  if (cdrecord.lineKind() == CdrecordParser::kBlocksLine) {
    int figures[3];
    capacityFigures(connection.getDiscInfo(), figures);
    connection.message("HINT", "capacity %d %d %d", figures[0], figures[1], figures[2]);
  } else if (cdrecord.lineKind() == CdrecordParser::kProgressLine) {
    int written = 0;
    int total = 0;
    cdrecord.progress(written, total);
    connection.message("HINT", "Track 01: %d of %d", written, total);
    // A total of 0 counts as complete, which also avoids the division by zero. Otherwise 350 of
    // 700 gives 50; the 64-bit product keeps large totals from overflowing.
    status.percent = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
    status.fill = cdrecord.fifo();
  } else if (strncmp(line, "Fixating...", 11) == 0) {
    status.fill = 100;
    status.percent = 0;
    status.state = kDriveFixating;
    connection.message("HINT", "fixating");
  }
}

void finishCdrecord(BurnConnection& connection, Cdrecord& cdrecord) {
  if (cdrecord.getResult() == 0) {
    if (connection.getDiscInfo().singleSession == 1) connection.message("HINT", "CD was closed");
    return;
  }
  throwWriterError(cdrecord);
}

void throwWriterError(Cdrecord& cdrecord) {
  // The reasons are tried from most to least specific: the parsed error text, then the tool's own
  // complaint behind a general prefix, then the prefix alone.
  const char* text = cdrecord.errorText();
  const char* complaint = cdrecord.parser().toolComplaint();
  if (text == nullptr && complaint != nullptr) throw new Exception("unknown cdrecord error: %s", complaint);
  if (text == nullptr) throw new Exception("unknown cdrecord error");
  // Passed through "%s", so a percent sign in the tool's text is not read as a format directive.
  throw new Exception("%s", text);
}

}  // namespace vel
