#include "web/StatusJSON.h"

#include <ctime>
#include <vector>

#include "burn/Drives.h"
#include "config/Config.h"
#include "core/Version.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "web/MachineText.h"
#include "web/Status.h"

namespace vel {

namespace {

// Builds one JSON object's members; the caller writes the braces.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  void text(const char* name, const char* value) {
    key(name);
    appendJSONString(out_, value);
  }
  void number(const char* name, long long value) {
    key(name);
    out_ += std::to_string(value);
  }
  // The raw JSON `value` (an object, an array, null).
  void raw(const char* name, const std::string& value) {
    key(name);
    out_ += value;
  }

 private:
  void key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJSONString(out_, name);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

int boundedDrives(int configured) {
  return configured < DriveTable::kEntries ? configured : DriveTable::kEntries;
}

std::string writerObject(const DriveTable& writers, int index) {
  const DriveStatus& entry = writers[index];
  int state = entry.state.load();
  std::string out = "{";
  Members members(out);
  members.number("number", index + 1);
  members.text("device", status.config().writers[index] != nullptr ? status.config().writers[index] : "");
  members.text("state", driveStateName(state));
  if (const char* tool = runningTool(entry, state)) members.text("tool", tool);
  members.number("percent", state == kDriveFree || state == kDriveReserved ? 0 : entry.percent.load());
  long left = state == kDriveReserved
                  ? static_cast<long>(entry.deadline.load()) - static_cast<long>(time(nullptr))
                  : 0;
  members.number("secondsLeft", left > 0 ? left : 0);
  std::string user, peer;
  if (state == kDriveReserved && status.config().showUsers && writers.ownerNames(index, user, peer)) {
    members.text("owner", (user + "@" + peer).c_str());
  }
  return out + "}";
}

std::string writersArray() {
  std::string out = "[";
  int writers = boundedDrives(status.config().numberOfWriters);
  const DriveTable& table = status.drives().writers;
  for (int i = 0; i < writers; i++) out += (i > 0 ? "," : "") + writerObject(table, i);
  return out + "]";
}

std::string readersArray() {
  const Config& settings = status.config();
  std::string out = "[";
  int readers = settings.copySupport ? boundedDrives(settings.numberOfReaders) : 0;
  for (int i = 0; i < readers; i++) {
    if (i > 0) out += ',';
    out += '{';
    Members members(out);
    members.number("number", i + 1);
    members.text("device", settings.readers[i] != nullptr ? settings.readers[i] : "");
    members.text("state", driveStateName(status.drives().readers[i].state.load()));
    out += '}';
  }
  return out + "]";
}

std::string pair(const char* first, long long a, const char* second, long long b) {
  std::string out = "{";
  Members members(out);
  members.number(first, a);
  members.number(second, b);
  return out + "}";
}

std::string storeObject() {
  Store* store = status.getStore();
  std::string out = "{";
  Members members(out);
  members.number("projects", store != nullptr ? store->getSessionsTotal() : 0);
  members.number("maxBytesPerProject", 1024LL * 1024 * status.config().maxMBytesPerSession);
  members.number("sizeBytes", store != nullptr ? 1024LL * store->getSizeInKBytes() : 0);
  members.number("limitBytes", store != nullptr ? 1024LL * store->getMaxSizeInKBytes() : 0);
  return out + "}";
}

std::string resultsArray(const std::vector<Status::ResultFacts>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); i++) {
    const Status::ResultFacts& facts = results[i];
    if (i > 0) out += ',';
    out += '{';
    Members members(out);
    members.number("number", facts.number);
    members.text("date", facts.date.c_str());
    members.text("time", facts.time.c_str());
    if (status.config().showUsers) members.text("user", facts.user.c_str());
    members.number("bytes", 1024LL * facts.kilobytes);
    members.text("result", facts.result.c_str());
    out += '}';
  }
  return out + "]";
}

std::string totalsObject(const Status::Totals& totals) {
  std::string out = "{";
  Members members(out);
  members.number("burnsNow", totals.okNow);
  members.number("burnsBefore", totals.okBefore);
  members.number("megabytesNow", totals.megabytesNow);
  members.number("megabytesBefore", totals.megabytesBefore);
  return out + "}";
}

}  // namespace

std::string StatusJSON::text() {
  std::string error;
  bool pending = status.pendingConfigError(error);
  std::vector<Status::ResultFacts> results;
  Status::Totals totals;
  status.copyResults(results, totals);
  Store* store = status.getStore();

  std::string out = "{";
  Members members(out);
  members.text("server", kProgramName);
  members.text("version", kProgramVersion);
  if (pending) {
    members.text("configError", error.c_str());
  } else {
    members.raw("configError", "null");
  }
  members.raw("writers", writersArray());
  members.number("writerQueue", status.writersWaiting());
  members.raw("readers", readersArray());
  const Config& settings = status.config();
  members.raw("connections", pair("open", Server::openConnections(), "max", settings.maxOpenConnections));
  members.raw("projects",
              pair("open", store != nullptr ? store->getOpenSessions() : 0, "max", settings.maxOpenSessions));
  members.raw("store", storeObject());
  members.raw("results", resultsArray(results));
  members.raw("totals", totalsObject(totals));
  return out + "}\n";
}

}  // namespace vel
