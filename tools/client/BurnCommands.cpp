/*
 * Carries a disc command from its parsed options to an exit status. Burn, audio and iso prepare
 * their items differently and then meet in burnItems, which opens the server session, sends the
 * options, uploads and burns; copy and blank go from the options straight to the disc command, and
 * upload ends once the session is closed. BurnWatcher reads the server's lines between the command
 * and its final reply, feeds them to BurnProgress and the display, and hands back a BurnOutcome
 * that finish turns into a receipt and final line or a ClientError. All steps share one
 * connection, so a reply left unread would be taken for the answer to a later command.
 */
#include "BurnCommands.h"

#include <chrono>

#include "AudioConversion.h"
#include "BurnProgress.h"
#include "ClientError.h"
#include "ClientSession.h"
#include "Interrupt.h"
#include "MediumCapacity.h"
#include "Receipt.h"
#include "Uploader.h"

namespace vel::client {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Opens the session the upload goes into: a named one (kept on the
// server) or an unnamed one (gone when the connection ends).
void openSession(ClientSession& session, const ClientOptions& options) {
  if (options.session.empty()) {
    session.require("newSession");
  } else {
    session.require("openSession " + session.encode(options.session));
  }
}

// What "session to big" means: the upload's size and the limit the
// server announced.
std::string sessionLimitText(ClientSession& session, const std::string& error, uint64_t total) {
  // Matches the start of the error in the server's own spelling, so the words must stay as they
  // are. Other errors give an empty string, which lets upload() append the result to whatever
  // error an item has.
  if (error.rfind("session to big", 0) != 0) return "";
  long long limit = session.connection().announcedFigure("maxMBytesPerSession");
  std::string text = " (the upload is " + sizeText(total);
  if (limit >= 0) text += "; the server takes at most " + std::to_string(limit) + " MB a session";
  return text + ")";
}

// A speed above the server's maximum is lowered by the server without a
// word: the user is told.
void tellLoweredSpeed(ClientSession& session, const ClientOptions& options, ProgressDisplay& display) {
  long long most = session.connection().announcedFigure("maxSpeed");
  // Silent when no speed was asked for, when no positive maximum was announced, or when the speed
  // is within it. With speed 48 and an announced maximum of 16 the user reads that the disc is
  // written at 16x.
  if (options.speed <= 0 || most <= 0 || options.speed <= most) return;
  display.line("speed " + std::to_string(options.speed) + ": the server writes at most at " +
               std::to_string(most) + "x, so at " + std::to_string(most) + "x");
}

// Sends the option commands; returns them for the receipt.
std::vector<std::string> sendOptions(ClientSession& session, const ClientOptions& options,
                                     const std::string& kind, ProgressDisplay& display) {
  std::vector<std::string> commands =
      optionCommands(options, kind, [&](const std::string& s) { return session.encode(s); });
  // The commands go one at a time, and the first refusal ends the run before later options are
  // sent or anything is uploaded.
  for (const std::string& command : commands) {
    Reply reply = session.connection().command(command);
    if (reply.ok && command.rfind("setSpeed ", 0) == 0) tellLoweredSpeed(session, options, display);
    // Names just the command word: a refused "setVolumeID ..." is reported as "setVolumeID: " and
    // the server's text, without the escaped argument. A command with no blank is named whole.
    if (!reply.ok) throw ClientError(kExitFailed, command.substr(0, command.find(' ')) + ": " + reply.text);
  }
  return commands;
}

// Uploads the items with progress; throws after listing every failed item.
void upload(ClientSession& session, std::vector<UploadItem>& items, ProgressDisplay& display,
            bool digests) {
  Uploader uploader(session.connection(), session.encoding());
  uploader.computeDigests(digests);
  Clock::time_point start = Clock::now();
  uint64_t total = totalBytes(items);
  if (!display.terminal()) {
    display.line("upload: " + std::to_string(items.size()) + " items, " + sizeText(total));
  }
  // The callback holds references to locals of this function, so it may run only while upload() is
  // still on the stack. Its last argument is true once both the item count and the byte count have
  // reached their totals.
  uploader.onProgress([&](const Uploader::Progress& p) {
    display.status(uploadText(p.bytesSent, p.bytesTotal, p.itemsSent, p.itemsTotal,
                              secondsSince(start)),
                   p.itemsSent == p.itemsTotal && p.bytesSent == p.bytesTotal);
  });
  size_t failed = uploader.upload(items);
  display.endStatus();
  // The uploader leaves its result in the error field of the items, empty meaning success. All
  // failures are printed before the throw below, so one run shows the user everything that has to
  // be put right.
  for (const UploadItem& item : items) {
    if (!item.error.empty()) {
      display.error(item.source + ": " + item.error + sessionLimitText(session, item.error, total));
    }
  }
  if (failed > 0) {
    throw ClientError(kExitFailed, "upload failed for " + std::to_string(failed) + " of " +
                                       std::to_string(items.size()) + " items");
  }
  double seconds = secondsSince(start);
  display.line("upload done: " + sizeText(total) + " in " + durationText(seconds));
}

// What a burn ended with.
struct BurnOutcome {
  Reply reply;
  BurnProgress progress;
  bool interrupted = false;  // Ctrl-C cancelled the wait
};

// Follows one disc command from sending it to its final reply, including Ctrl-C during the wait.
// The progress, the cancel count and the warning flag are not reset by run(), so a watcher serves
// a single command.
class BurnWatcher {
 public:
  BurnWatcher(ClientSession& session, ProgressDisplay& display, int copies)
      : session_(session), display_(display), outcome_{Reply(), BurnProgress(copies)} {}

  // Sends `command` and follows the server's lines up to its final reply.
  BurnOutcome run(const std::string& command) {
    Connection& connection = session_.connection();
    connection.appendLine(command);
    interrupt::drain();
    std::string line;
    // Leaves only through the final reply or an exception. After an interrupt that onInterrupt()
    // accepts, the loop keeps reading, because the server still owes the reply that tells how the
    // burn ended; `line` holds that reply after the break.
    for (;;) {
      Connection::Read read = connection.readLine(line, interrupt::descriptor());
      if (read == Connection::Read::kInterrupted) {
        onInterrupt();
        continue;
      }
      if (read == Connection::Read::kClosed) {
        throw ClientError(kExitFailed, "the server closed the connection during the burn");
      }
      if (Connection::isFinal(line)) break;
      show(line);
    }
    outcome_.reply = Connection::replyOf(line);
    // The updating line ends with how the burn ended, not its last figure.
    if (outcome_.progress.stage() != BurnProgress::Stage::kStarting) {
      display_.status(outcome_.reply.ok ? "burn: complete"
                                        : "burn: stopped while " + outcome_.progress.stageText(),
                      true);
    }
    display_.endStatus();
    // The line that cancelled a wait is a command too: its reply follows.
    for (; cancelLines_ > 0; cancelLines_--) {
      // Read without the interrupt descriptor, and a closed connection just ends the loop: the
      // burn's own reply is already stored. Skipping this read would leave the "noop" reply to be
      // mistaken for the answer to the next command.
      if (connection.readLine(line) != Connection::Read::kLine) break;
    }
    return outcome_;
  }

 private:
  void show(const std::string& line) {
    BurnProgress& progress = outcome_.progress;
    // take() updates the progress first, so the texts below already include this line. A stage
    // change is logged at once when the output is no terminal, while figures are thinned out to
    // one log line per tenth.
    switch (progress.take(line)) {
      case BurnProgress::Kind::kStage:
        nextTenth_ = 10;
        if (!display_.terminal()) display_.line("burn: " + progress.stageText());
        display_.status("burn: " + progress.statusText(), true);
        break;
      case BurnProgress::Kind::kFigures:
        display_.status("burn: " + progress.statusText());
        // In a log or a pipe the write still shows every tenth of its way.
        if (!display_.terminal() && progress.percent() >= nextTenth_) {
          display_.line("burn: " + progress.statusText());
          // Moves the mark to the next ten above the current percent: at 37.5 it becomes 40, at
          // exactly 40 it becomes 50. A jump from 12 to 57 therefore logs one line and not four.
          nextTenth_ = (static_cast<int>(progress.percent()) / 10 + 1) * 10;
        }
        break;
      case BurnProgress::Kind::kInfo:
        display_.line(line.substr(5));
        break;
      case BurnProgress::Kind::kTool:
        display_.tool(line);
        break;
      // Not displayed, but BurnProgress has kept the line, so it still reaches the receipt.
      case BurnProgress::Kind::kOther:
        break;
    }
  }

  void onInterrupt() {
    interrupt::drain();
    // A second press leaves at once, whether the first one sent the cancel line or only brought
    // the warning.
    if (cancelLines_ > 0 || warned_) throw ClientError(kExitInterrupted, "interrupted");
    if (outcome_.progress.cancellable()) {
      display_.line("cancelling: the server is told to free the writer");
      session_.connection().appendLine("noop");
      session_.connection().flush();
      // The "noop" gets a reply of its own after the burn's final one; run() uses this count to
      // read it away.
      cancelLines_++;
      outcome_.interrupted = true;
      return;
    }
    display_.line("the disc is being written and cannot be stopped now; press Ctrl-C again to "
                  "leave (the server finishes the disc)");
    warned_ = true;
  }

  ClientSession& session_;
  ProgressDisplay& display_;
  BurnOutcome outcome_;
  // Cancel lines whose replies are still to be read; 0 or 1, since a further interrupt throws
  // before another is sent.
  int cancelLines_ = 0;
  bool warned_ = false;
  // The percent at which the next log line is due; back to 10 at a stage change.
  double nextTenth_ = 10;
};

std::string serverName(const ClientOptions& options) {
  return options.host + ":" + std::to_string(options.port);
}

// The final line, the receipt, and the exit status of a burn.
int finish(const ClientOptions& options, ClientSession& session, ProgressDisplay& display,
           const BurnOutcome& outcome, const std::vector<std::string>& optionLines,
           const std::vector<UploadItem>* items) {
  // Quits before the outcome is judged, so the session is ended on the failure paths too.
  session.quit();
  // Being interrupted counts only together with a failed reply. If the cancel came too late and
  // the server answers OK, the disc was made and the command ends as a success, receipt included.
  if (!outcome.reply.ok && outcome.interrupted) {
    throw ClientError(kExitInterrupted, options.command + " cancelled: " + outcome.reply.text);
  }
  if (!outcome.reply.ok) {
    throw ClientError(kExitFailed, options.command + " failed: " + outcome.reply.text);
  }
  if (!outcome.progress.verifyResult().empty()) {
    display.line("verify: " + outcome.progress.verifyResult());
  }
  if (!options.receipt.empty()) {
    ReceiptData data;
    data.command = options.command;
    data.server = serverName(options);
    data.greeting = session.connection().greeting();
    data.options = optionLines;
    data.burnLines = outcome.progress.lines();
    data.result = "OK " + outcome.reply.text;
    data.verify = outcome.progress.verifyResult();
    data.items = items;
    writeReceipt(options.receipt, data);
    display.line("receipt written to " + options.receipt);
  }
  display.line(options.command + " done: " + outcome.reply.text);
  return kExitSuccess;
}

// Upload, then burnSession: the common road of burn, audio and iso.
int burnItems(const ClientOptions& options, ProgressDisplay& display, ClientSession& session,
              std::vector<UploadItem>& items, const std::string& kind) {
  openSession(session, options);
  // The options go before the upload, so one the server refuses costs no transfer time.
  std::vector<std::string> optionLines = sendOptions(session, options, kind, display);
  // Digests are computed only when a receipt is asked for. Without items the upload is skipped and
  // burnSession works on what the session already holds.
  if (!items.empty()) upload(session, items, display, !options.receipt.empty());
  BurnWatcher watcher(session, display, options.copies);
  BurnOutcome outcome = watcher.run(options.multi ? "burnSession multi" : "burnSession");
  return finish(options, session, display, outcome, optionLines, &items);
}

}  // namespace

std::vector<std::string> optionCommands(
    const ClientOptions& o, const std::string& kind,
    const std::function<std::string(const std::string&)>& encode) {
  std::vector<std::string> c;
  if (!o.multi) c.push_back("setCloseCD");
  if (kind == "data") {
    // With no file system chosen the disc gets both Joliet and Rock Ridge; one explicit choice
    // switches these defaults off. So `hfs` alone sends setHFS and neither of the other two.
    bool chosen = o.joliet || o.rockRidge || o.hfs;
    if (o.joliet || !chosen) c.push_back("setJoliet");
    if (o.rockRidge || !chosen) c.push_back("setRockRidge");
    if (o.hfs) c.push_back("setHFS");
    // The volume ID is decoded twice by the server.
    if (!o.volumeId.empty()) c.push_back("setVolumeID " + encode(encode(o.volumeId)));
    // Escaped once, unlike the volume ID: a "%" travels as "%25" here and as "%2525" there.
    if (!o.bootImage.empty()) c.push_back("setBootImage " + encode(o.bootImage));
  }
  if (o.speed > 0) c.push_back("setSpeed " + std::to_string(o.speed));
  if (o.copies > 1) c.push_back("setCopies " + std::to_string(o.copies));
  if (o.verify) c.push_back("setVerify");
  if (o.dummy) c.push_back("setLaserOff");
  if (o.blankToc) c.push_back("setBlankTOC");
  if (o.dao) c.push_back("setDAO");
  if (o.overburn) c.push_back("setOverburn");
  // A medium whose row has no server word sends nothing, which leaves the choice to the server.
  if (const char* word = mediumRow(o.medium).serverWord) c.push_back(std::string("setMedium ") + word);
  return c;
}

// The file and capacity checks come before the ClientSession is made, so files that cannot fit are
// turned down before any session work. An empty item list has nothing to estimate and skips the
// capacity check.
int runBurn(const ClientOptions& options, ProgressDisplay& display) {
  std::vector<std::string> warnings;
  std::vector<UploadItem> items = dataItems(options.arguments, &warnings);
  for (const std::string& w : warnings) display.error("warning: " + w);
  checkFileSizes(options, items);
  if (!items.empty()) checkFits(options, estimatedImageBytes(items));
  ClientSession session(options);
  return burnItems(options, display, session, items, "data");
}

// Needs the session first, because the server's announcements decide whether audio is possible at
// all and whether MP3 files must be converted.
int runAudio(const ClientOptions& options, ProgressDisplay& display) {
  ClientSession session(options);
  if (!session.connection().announces("audioCDSupport")) {
    throw ClientError(kExitFailed, "the server does not write audio CDs");
  }
  // Has to outlive burnItems(): the items may point at converted WAV files in its temporary
  // folder, which its destructor removes.
  AudioConversion conversion;
  std::vector<UploadItem> items =
      conversion.tracks(options.arguments, session.connection().announces("mp3"),
                        [&](const std::string& file) { display.line("converting " + file); });
  return burnItems(options, display, session, items, "audio");
}

// Expects the image path as the first argument. The capacity check uses the file's exact size, and
// the kind "image" keeps out the file system, volume ID and boot image commands, which apply to
// "data" only.
int runIso(const ClientOptions& options, ProgressDisplay& display) {
  std::vector<UploadItem> items = {trackItem(options.arguments[0], "iso")};
  checkFits(options, items[0].size);
  ClientSession session(options);
  return burnItems(options, display, session, items, "image");
}

// Opens no upload session and passes no items, as the data comes from the master disc.
int runCopy(const ClientOptions& options, ProgressDisplay& display) {
  ClientSession session(options);
  std::vector<std::string> optionLines = sendOptions(session, options, "copy", display);
  BurnWatcher watcher(session, display, options.copies);
  return finish(options, session, display, watcher.run("burnCopy"), optionLines, nullptr);
}

// Builds its own short option list, since optionCommands() would add setCloseCD and other settings
// meant for writing. Without an argument the mode is "fast".
int runBlank(const ClientOptions& options, ProgressDisplay& display) {
  ClientSession session(options);
  std::vector<std::string> optionLines;
  if (options.speed > 0) optionLines.push_back("setSpeed " + std::to_string(options.speed));
  if (options.dummy) optionLines.push_back("setLaserOff");
  if (const char* word = mediumRow(options.medium).serverWord) optionLines.push_back(std::string("setMedium ") + word);
  for (const std::string& line : optionLines) session.require(line);
  std::string mode = options.arguments.empty() ? "fast" : options.arguments[0];
  BurnWatcher watcher(session, display, 1);
  return finish(options, session, display, watcher.run("blank " + mode), optionLines, nullptr);
}

int runUpload(const ClientOptions& options, ProgressDisplay& display) {
  // The server keeps no session of an anonymous connection.
  if (options.user.empty()) throw ClientError(kExitUsage, "upload needs -u USER to keep a session");
  std::vector<std::string> warnings;
  std::vector<UploadItem> items = dataItems(options.arguments, &warnings);
  for (const std::string& w : warnings) display.error("warning: " + w);
  ClientSession session(options);
  openSession(session, options);
  // Throws if an item failed, in which case closeSession is not sent and the "stored" line is not
  // printed.
  upload(session, items, display, false);
  session.require("closeSession");
  session.quit();
  display.line("stored in session " + options.session);
  return kExitSuccess;
}

}  // namespace vel::client
