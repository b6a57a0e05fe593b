#include "web/Status.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "burn/Drives.h"
#include "burn/WriteProgress.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Thread.h"
#include "core/Version.h"
#include "core/WaitingQueue.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "web/AcceptLanguage.h"
#include "web/StatusServer.h"
#include "web/Template.h"

namespace vel {

// The web side's door to the server's configuration: every page reads the
// settings through status.config().
Status status(config);

namespace {

const char kCellStart[] = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char kCellEnd[] = "</td>";
const char kBackground[] = "\"<i18n>colorTableCellBackground</i18n>\"";

// The content goes in as it is, so it must already be HTML: plain text has to pass through
// escapeHTML first, while i18n tags must not.
void cell(String& out, const char* content) { out + kCellStart + content + kCellEnd; }
void cell(String& out, int number) { out + kCellStart + number + kCellEnd; }

struct StateText {
  int state;
  const char* text;
};

const StateText kWriterStates[] = {
    {0, "<i18n>free</i18n>"},
    {1, "<i18n>reserved</i18n>"},
    {2, "<i18n>blanking CD-RW</i18n> (cdrecord)"},
    {3, "<i18n>creating image</i18n> (mkisofs)"},
    {4, "<i18n>writing</i18n> (cdrecord)"},
    {5, "<i18n>fixating</i18n> (cdrecord)"},
    {6, "<i18n>verifying</i18n>"},
};

// The words of a step done by another tool than the CD's (growisofs,
// dvd+rw-format), shown with that tool's name.
const StateText kOtherToolSteps[] = {
    {2, "<i18n>blanking</i18n>"},
    {3, "<i18n>creating image</i18n>"},
    {4, "<i18n>writing</i18n>"},
    {5, "<i18n>fixating</i18n>"},
};

const StateText kReaderStates[] = {
    {0, "<i18n>free</i18n>"},
    {1, "<i18n>reserved</i18n>"},
    {7, "<i18n>reading</i18n>"},
};

template <size_t N>
const char* stateText(const StateText (&table)[N], int state) {
  for (const StateText& row : table) {
    if (row.state == state) return row.text;
  }
  // A state without a row gives an empty text, so the table cell is still written and the columns
  // stay aligned.
  return "";
}

// A writer's state as the status page shows it, with the tool that does
// the step: the CD's texts as they stand ("<i18n>writing</i18n>
// (cdrecord)"), a DVD or BD step named by its own tool ("<i18n>writing</i18n>
// (growisofs)", "<i18n>formatting</i18n> (dvd+rw-format)").
void appendWriterState(String& out, const DriveStatus& entry, int state) {
  // One read of the tool: the writing connection may change it meanwhile.
  const char* tool = entry.tool.load();
  if (tool == nullptr || runningTool(entry, state) == nullptr) {
    out + stateText(kWriterStates, state);
    return;
  }
  bool formatting = state == kDriveWriting && strcmp(tool, "dvd+rw-format") == 0;
  out + (formatting ? "<i18n>formatting</i18n>" : stateText(kOtherToolSteps, state)) + " (" + tool + ")";
}

void appendEscaped(String& out, const char* text) {
  std::unique_ptr<String> escaped(escapeHTML(text != nullptr ? text : ""));
  out + *escaped;
}

// "%02d:%02d:%02d" of the seconds left until `deadline`; 00:00:00 once
// it has passed.
void timeLeft(int deadline, char* out) {
  // With 3725 seconds left this gives 01:02:05. Hours are not wrapped into days, so 90000 seconds
  // show as 25:00:00.
  long left = static_cast<long>(deadline) - static_cast<long>(time(nullptr));
  if (left < 0) left = 0;
  snprintf(out, 32, "%02ld:%02ld:%02ld", left / 3600, (left / 60) % 60, left % 60);
}

// The start of field `n` (from 1) of a line split at blanks and tabs, or
// null when the line has fewer fields.
char* field(char* line, int n) {
  // The result points into the line and is not ended at the field's last character: field 2 of "a
  // b c" is "b c". copyField cuts it off; the result text in field 8 uses the whole remainder on
  // purpose of keeping its blanks.
  char* p = line;
  for (int i = 1;; i++) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0' || *p == '\n') return nullptr;
    if (i == n) return p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') p++;
  }
}

// Copies field `n` into `out` (at most `size` - 1 characters).
void copyField(char* line, int n, char* out, size_t size) {
  out[0] = '\0';
  char* start = field(line, n);
  if (start == nullptr) return;
  size_t length = strcspn(start, " \t\n");
  // A longer field is cut, which leaves room for the closing zero.
  if (length >= size) length = size - 1;
  memcpy(out, start, length);
  out[length] = '\0';
}

// A total of megabytes as gigabytes in one cell: one decimal below 1 GB
// (900 MB are "0.9", not "0"), whole gigabytes from there on.
void appendGigabytes(String& out, int megabytes) {
  if (megabytes >= 1024) {
    cell(out, megabytes / 1024);
    return;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f", megabytes / 1024.0);
  cell(out, text);
}

bool parseBytes(char* line, long long* bytes) {
  char* start = field(line, 6);
  if (start == nullptr) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an older error
  // would otherwise reject a good number.
  errno = 0;
  *bytes = strtoll(start, &end, 10);
  // The number must fill the field: "123" passes, "123x" and "x" do not. A line failing this test
  // is skipped by readSessionsFile.
  bool endsField = end != start && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\0');
  return errno == 0 && endsField;
}

}  // namespace

Status::Status(Config& settings)
    : config_(settings),
      store_(nullptr), drives_(nullptr), serviceStarter_(nullptr), results_(), resultCount_(0), resultsAdded_(0),
      okNow_(0), okBefore_(0), megabytesNow_(0), megabytesBefore_(0) {}

Status::~Status() { clearResults(); }

void Status::clearResults() {
  std::lock_guard<std::mutex> hold(resultsLock_);
  for (int i = 0; i < resultCount_; i++) delete results_[i];
  for (ResultFacts& facts : facts_) facts = ResultFacts();
  resultCount_ = resultsAdded_ = okNow_ = okBefore_ = megabytesNow_ = megabytesBefore_ = 0;
}

void Status::init() {
  String& path = String::empty + config_.logDir + "/sessions";
  readSessionsFile(path.c_str());
  String::free(path);
  if (config_.statusPortNo != 0) Thread::start(new StatusServer());
}

void Status::readSessionsFile(const char* path) {
  FILE* file = fopen(path, "r");
  if (file != nullptr) {
    char line[kLineSize];
    while (fgets(line, sizeof line, file) != nullptr) {
      // The rest of an overlong line is no line of its own.
      bool whole = strchr(line, '\n') != nullptr || feof(file);
      long long bytes = 0;
      if (parseBytes(line, &bytes)) {
        char date[32], clock[32], user[1024];
        copyField(line, 1, date, sizeof date);
        copyField(line, 2, clock, sizeof clock);
        copyField(line, 3, user, sizeof user);
        char* result = field(line, 8);
        // Lines written since the page columns were added carry the user
        // and the result text as the page showed them, after a tab.
        char* page = result != nullptr ? strchr(result, '\t') : nullptr;
        if (page != nullptr) {
          *page++ = '\0';
          char* text = strchr(page, '\t');
          if (text != nullptr) {
            *text++ = '\0';
            text[strcspn(text, "\n")] = '\0';
            snprintf(user, sizeof user, "%s", page);
            result = text;
          }
        }
        // Sizes beyond what the page counts (or below 0) are no real burn.
        long long kilobytes = bytes < 0 ? 0 : std::min<long long>(bytes / 1024, INT_MAX);
        addResult(date, clock, user, static_cast<int>(kilobytes), result != nullptr ? result : "");
      }
      while (!whole) {
        if (fgets(line, sizeof line, file) == nullptr) break;
        whole = strchr(line, '\n') != nullptr;
      }
    }
    fclose(file);
  }
  std::lock_guard<std::mutex> hold(resultsLock_);
  okBefore_ = okNow_;
  megabytesBefore_ = megabytesNow_;
  okNow_ = megabytesNow_ = 0;
}

void Status::addResult(const char* date, const char* time, const char* user, int kilobytes,
                       const char* result) {
  String* row = new String();
  std::lock_guard<std::mutex> hold(resultsLock_);
  if (strstr(result, "OK") != nullptr && !isSimulatedResult(result)) {
    okNow_++;
    megabytesNow_ += kilobytes / 1024;
  }
  resultsAdded_++;
  cell(*row, resultsAdded_);
  String* escapedDate = escapeHTML(date);
  String* escapedTime = escapeHTML(time);
  cell(*row, escapedDate->c_str());
  cell(*row, escapedTime->c_str());
  delete escapedDate;
  delete escapedTime;
  *row + "<td align=\"center\" bgcolor=" + kBackground + ">";
  if (config_.showUsers) {
    appendEscaped(*row, user);
  } else {
    *row + "<i18n>anonymous</i18n>";
  }
  *row + kCellEnd + "<td align=\"right\" bgcolor=" + kBackground + " nowrap=\"nowrap\">";
  if (kilobytes <= 1024) {
    *row + kilobytes + " KB";
  } else {
    *row + kilobytes / 1024 + " MB";
  }
  *row + kCellEnd + kCellStart;
  appendEscaped(*row, result);
  *row + kCellEnd;
  if (resultCount_ == kMaxResults) {
    delete results_[0];
    memmove(results_, results_ + 1, sizeof(String*) * (kMaxResults - 1));
    std::move(facts_ + 1, facts_ + kMaxResults, facts_);
    resultCount_--;
  }
  facts_[resultCount_] = {resultsAdded_, date, time, user, kilobytes, result};
  results_[resultCount_++] = row;
}

void Status::copyResults(std::vector<ResultFacts>& results, Totals& totals) {
  std::lock_guard<std::mutex> hold(resultsLock_);
  results.assign(facts_, facts_ + resultCount_);
  std::reverse(results.begin(), results.end());
  totals = {okNow_, okBefore_, megabytesNow_, megabytesBefore_};
}

const Drives& Status::drives() const {
  // All free, no queues: what a server shows before it has drives.
  static const Drives none;
  const Drives* installed = drives_.load();
  return installed != nullptr ? *installed : none;
}

int Status::writersWaiting() {
  WaitingQueue* queue = drives().writerQueue();
  int waiting = queue != nullptr ? queue->count() - config_.numberOfWriters : 0;
  return waiting > 0 ? waiting : 0;
}

String* Status::resultsSection() {
  // The rows are copied under the lock and the section is built after it,
  // so page views do not hold up the burns that add results.
  std::vector<std::string> rows;
  {
    std::lock_guard<std::mutex> hold(resultsLock_);
    rows.reserve(resultCount_);
    for (int i = resultCount_ - 1; i >= 0; i--) rows.emplace_back(results_[i]->c_str());
  }
  std::string text =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n<th><i18n>No</i18n></th>"
      "<th><i18n>Date</i18n></th><th><i18n>Time</i18n></th><th><i18n>User</i18n></th>"
      "<th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n</tr>\n";
  for (const std::string& row : rows) text.append("<tr>").append(row).append("</tr>\n");
  return new String(bufferOf(text));
}

String* Status::statisticsSection() {
  int okNow, okAll, megabytesNow, megabytesAll;
  {
    std::lock_guard<std::mutex> hold(resultsLock_);
    okNow = okNow_;
    okAll = okNow_ + okBefore_;
    megabytesNow = megabytesNow_;
    megabytesAll = megabytesNow_ + megabytesBefore_;
  }
  String* section = new String();
  *section + "<tr>";
  cell(*section, "<i18n>Sessions</i18n>");
  cell(*section, okNow);
  cell(*section, okAll);
  *section + "</tr>\n" + "<tr>";
  cell(*section, "<i18n>GB written</i18n>");
  appendGigabytes(*section, megabytesNow);
  appendGigabytes(*section, megabytesAll);
  *section + "</tr>\n";
  return section;
}

String* Status::connectionsSection() {
  Store* store = store_.load();
  String* section = new String();
  *section + "<tr>\n";
  cell(*section, "<i18n>Connections</i18n>");
  cell(*section, Server::openConnections());
  cell(*section, config_.maxOpenConnections);
  *section + "</tr><tr>\n";
  cell(*section, "<i18n>Projects</i18n>");
  cell(*section, store != nullptr ? store->getOpenSessions() : 0);
  cell(*section, config_.maxOpenSessions);
  *section + "</tr>\n";
  return section;
}

String* Status::storeSection() {
  Store* store = store_.load();
  String* section = new String();
  int sessions = store != nullptr ? store->getSessionsTotal() : 0;
  // Megabytes fit an int; the kilobytes of a large spool do not.
  int size = store != nullptr ? static_cast<int>(store->getSizeInKBytes() / 1024) : 0;
  int maxSize = store != nullptr ? static_cast<int>(store->getMaxSizeInKBytes() / 1024) : 0;
  *section + "<tr>" + kCellStart + sessions + " <i18n>projects</i18n>" + kCellEnd + kCellStart +
      config_.maxMBytesPerSession + " <i18n>MB</i18n> <i18n>per project</i18n>" + kCellEnd +
      "</tr><tr>" + kCellStart + size + " <i18n>MB</i18n>" + kCellEnd + kCellStart +
      maxSize + " <i18n>MB</i18n>" + kCellEnd + "</tr>\n";
  return section;
}

String* Status::readersSection() {
  String* section = new String();
  if (!config_.copySupport) return section;
  int readers = std::min(config_.numberOfReaders, DriveTable::kEntries);
  for (int i = 0; i < readers; i++) {
    *section + "<tr>";
    cell(*section, i + 1);
    String* device = escapeHTML(config_.readers[i] != nullptr ? config_.readers[i] : "");
    cell(*section, device->c_str());
    delete device;
    cell(*section, stateText(kReaderStates, drives().readers[i].state.load()));
    *section + "</tr>\n";
  }
  return section;
}

void Status::appendWriterRow(String& section, const DriveTable& writers, int index) const {
  const DriveStatus& entry = writers[index];
  int state = entry.state.load();
  section + "<tr>";
  cell(section, index + 1);
  String* device = escapeHTML(config_.writers[index] != nullptr ? config_.writers[index] : "");
  cell(section, device->c_str());
  delete device;
  section + kCellStart;
  appendWriterState(section, entry, state);
  // The medium being written (or blanked), by its protocol word.
  const char* medium = entry.medium.load();
  if (medium != nullptr && state != kDriveFree && state != kDriveReserved) section + " " + medium;
  // The owner's names are copies taken under the table's lock: the
  // connection itself may end and be freed while the page is built.
  std::string user, peer;
  if (state == kDriveReserved && config_.showUsers && writers.ownerNames(index, user, peer)) {
    section + " <i18n>by</i18n> ";
    appendEscaped(section, user.c_str());
    section + "@";
    appendEscaped(section, peer.c_str());
  }
  section + kCellEnd;
  if (state == kDriveFree) {
    section + kCellStart + "&nbsp;" + kCellEnd;
  } else if (state == kDriveReserved) {
    char left[32];
    timeLeft(entry.deadline.load(), left);
    cell(section, left);
  } else {
    section + kCellStart + "&nbsp;" + entry.percent.load() + "%" + kCellEnd;
  }
  section + "</tr>\n";
}

String* Status::writersSection() {
  String* section = new String();
  int writers = std::min(config_.numberOfWriters, DriveTable::kEntries);
  const DriveTable& table = drives().writers;
  for (int i = 0; i < writers; i++) appendWriterRow(*section, table, i);
  return section;
}

String* Status::errorText() {
  std::lock_guard<std::mutex> reloading(config_.reloadLock());
  Exception* error = config_.configError;
  return error != nullptr ? formatConfigError(*error) : nullptr;
}

String* Status::formatConfigError(Exception& error) {
  String* text = new String();
  std::unique_ptr<String> message(escapeHTML(error.getMessage().c_str()));
  String detail(error.getDetail());
  *text + "<h2>Server Configuration Error</h2>\n" + "<h3>" + *message + "</h3>\n";
  int open = detail.indexOf("[");
  int close = detail.indexOf("]");
  // The command between the brackets is shown in a grey box.
  for (int i = 0; i < detail.length(); i++) {
    // Each bracket is replaced by table markup and not shown itself. Without brackets the indexes
    // are negative and match no position, so the detail appears without a box.
    if (i == open) {
      *text + "\n<table bgcolor=\"#E0E0E0\" cellpadding=\"10\" width=\"100%\"><tr><td>\n";
    } else if (i == close) {
      *text + "\n</td></tr></table>\n";
    } else {
      *text + static_cast<char>(detail.charAt(i));
    }
  }
  *text + "\n" + "<h3>Reload this page to try again!</h3>\n";
  return text;
}

void Status::reloadWhileErrorPending() {
  {
    std::lock_guard<std::mutex> reloading(config_.reloadLock());
    if (config_.configError == nullptr) return;
  }
  config_.reload();
  {
    std::lock_guard<std::mutex> reloading(config_.reloadLock());
    if (config_.configError != nullptr) return;
  }
  // The reload cleared the error: set up what it had held back. Two
  // page views may get here at once; the set-up runs one at a time.
  std::lock_guard<std::mutex> setUp(servicesLock_);
  void (*starter)() = serviceStarter_.load();
  if (starter != nullptr) starter();
}

bool Status::pendingConfigError(std::string& message) {
  reloadWhileErrorPending();
  std::lock_guard<std::mutex> reloading(config_.reloadLock());
  if (config_.configError == nullptr) return false;
  message = std::string(config_.configError->getMessage().c_str());
  return true;
}

String* Status::configErrorSection() {
  reloadWhileErrorPending();
  String* text = errorText();
  if (text != nullptr) return text;
  String* section = new String();
  if (store_.load() == nullptr) {
    *section + "<h1>Problem: store == NULL</h1>\n" + "<h2>Make sure you have " + "glibc2/libc6 installed!</h2>\n";
  }
  return section;
}

namespace {

// The version is a pointer to a Config member, so each page reads the current text instead of one
// fixed when the table was set up. Rows with always set appear even when that text is empty.
struct ProgramRow {
  const char* name;
  String Config::*version;
  const char* home;
  bool always;
};

// The outside programs the about page names, with their home pages. Debian
// ships cdrecord and mkisofs as wodim and genisoimage of cdrkit.
const ProgramRow kPrograms[] = {
    {"cdrdao", &Config::cdrdaoVersion, "https://cdrdao.sourceforge.net/", false},
    {"cdrecord", &Config::cdrecordVersion, "https://tracker.debian.org/pkg/cdrkit", true},
    {"mpg123", &Config::mpg123Version, "https://www.mpg123.de/", false},
    {"ogg123", &Config::ogg123Version, "https://xiph.org/vorbis/", false},
    {"sox", &Config::soxVersion, "https://sox.sourceforge.net/", false},
    {"mkisofs", &Config::mkisofsVersion, "https://tracker.debian.org/pkg/cdrkit", true},
};

// One row of the programs table: a link to the program's home page whose
// text is the name and version (cdrecord and mkisofs: the version text as
// the tool printed it).
void appendProgram(String& page, const ProgramRow& row, Config& settings) {
  String& version = settings.*row.version;
  if (!row.always && version.length() == 0) return;
  const char* home = row.home;
  if (strcmp(row.name, "cdrecord") == 0 && version.indexOf("dummy") >= 0) home = kProjectHome;
  std::unique_ptr<String> text(escapeHTML(version.c_str()));
  page + "<tr>" + kCellStart + "<a href=\"" + home + "\">";
  if (!row.always) page + row.name + " ";
  page + *text + "</a>" + kCellEnd + "</tr>\n";
}

// Leaves the table and its surrounding cell open; the caller appends the rows and then closes
// both, in that order.
void appendTableStart(String& page, const char* heading) {
  page + "<td valign=\"top\">\n" + "<table border=\"0\" cellspacing=\"1\" cellpadding=\"4\" bgcolor=\"" +
      "<i18n>colorTableGrid</i18n>\">\n" + "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th>" +
      heading + "</th></tr>\n";
}

}  // namespace

String* Status::aboutPage() {
  String* page = new String();
  *page + "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n" +
      "  \"http://www.w3.org/TR/html4/loose.dtd\">\n" + "<html>\n" + "<head><title>" + kProgramName +
      " - <i18n>About</i18n></title>\n" + "</head>\n" + "<body>\n" + "<table align=\"center\">\n<tr><td>\n" +
      "<h2 align=\"center\">" + kProgramName + " " + kProgramVersion + "</h2>\n" +
      "<p align=\"center\"><i18n>by</i18n> <a href=\"" + kAuthorHome + "\">" + kAuthorName + "</a></p>\n" +
      "<table align=\"center\" cellspacing=\"10\"><tr>\n";
  appendTableStart(*page, "<i18n>Translation</i18n>");
  *page + "<tr>" + kCellStart + "<i18n>Translator(s)</i18n>" + kCellEnd + "</tr>\n</table>\n</td>\n";
  String& heading = String::empty + "<i18n>The local</i18n> " + kProgramName + " <i18n>uses</i18n>\n";
  appendTableStart(*page, heading.c_str());
  String::free(heading);
  {
    // Tool detection replaces the version texts during a reload.
    std::lock_guard<std::mutex> reloading(config_.reloadLock());
    for (const ProgramRow& row : kPrograms) appendProgram(*page, row, config_);
  }
  *page + "</table>\n</td>\n" + "</tr></table>\n" + "</td></tr></table>\n" + "</body>\n" + "</html>\n";
  return page;
}

}  // namespace vel
