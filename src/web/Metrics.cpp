#include "web/Metrics.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "burn/Drives.h"
#include "config/Config.h"
#include "core/OperationCounters.h"
#include "core/Version.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "web/MachineText.h"
#include "web/Status.h"

namespace vel {

namespace {

const char* const kKindNames[OperationCounters::kKinds] = {"data", "audio_or_image", "copy"};

void head(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP velserver_";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE velserver_";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One sample: `name` with its labels (already escaped, without braces,
// may be empty) and the value.
void sample(std::string& out, const char* name, const std::string& labels, long long value) {
  out += "velserver_";
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void single(std::string& out, const char* name, const char* type, const char* help, long long value) {
  head(out, name, type, help);
  sample(out, name, "", value);
}

std::string label(const char* name, const char* value) {
  std::string text = name;
  text += "=\"";
  appendLabelValue(text, value);
  text += '"';
  return text;
}

void appendBurns(std::string& out) {
  head(out, "burns_total", "counter", "Burn results recorded since the start, by kind and result.");
  for (int kind = 0; kind < OperationCounters::kKinds; kind++) {
    for (bool ok : {true, false}) {
      std::string labels = label("kind", kKindNames[kind]) + "," + label("result", ok ? "ok" : "failed");
      sample(out, "burns_total", labels,
             operationCounters.burns(static_cast<OperationCounters::Kind>(kind), ok));
    }
  }
  single(out, "written_bytes_total", "counter", "Bytes written by successful burns since the start.",
         operationCounters.bytesWritten());
}

void appendDurations(std::string& out) {
  head(out, "burn_duration_seconds", "histogram", "Duration of the write of each burn result.");
  for (int bucket = 0; bucket <= OperationCounters::kBucketCount; bucket++) {
    char bound[32];
    if (bucket < OperationCounters::kBucketCount) {
      snprintf(bound, sizeof bound, "%g", OperationCounters::kDurationBounds[bucket]);
    } else {
      snprintf(bound, sizeof bound, "+Inf");
    }
    sample(out, "burn_duration_seconds_bucket", label("le", bound), operationCounters.durationsUpTo(bucket));
  }
  sample(out, "burn_duration_seconds_sum", "", operationCounters.durationSum());
  sample(out, "burn_duration_seconds_count", "", operationCounters.durationCount());
}

// One gauge per drive and state, 1 for the drive's current state.
void appendDriveStates(std::string& out, const char* name, const DriveTable& table, char* const* devices,
                       int drives, const int* states, int stateCount) {
  if (drives > DriveTable::kEntries) drives = DriveTable::kEntries;
  for (int i = 0; i < drives; i++) {
    int state = table[i].state.load();
    std::string drive = label("drive", std::to_string(i + 1).c_str()) + "," +
                        label("device", devices[i] != nullptr ? devices[i] : "");
    for (int s = 0; s < stateCount; s++) {
      sample(out, name, drive + "," + label("state", driveStateName(states[s])), state == states[s] ? 1 : 0);
    }
  }
}

void appendDrives(std::string& out) {
  const Config& settings = status.config();
  head(out, "writer_state", "gauge", "1 for the state each writer is in, 0 for the others.");
  const Drives& drives = status.drives();
  appendDriveStates(out, "writer_state", drives.writers, settings.writers, settings.numberOfWriters,
                    kWriterStateList, 7);
  head(out, "writer_progress_ratio", "gauge", "Progress of each writer's current step, 0 to 1.");
  int writers = std::min(settings.numberOfWriters, DriveTable::kEntries);
  for (int i = 0; i < writers; i++) {
    std::string labels = label("drive", std::to_string(i + 1).c_str()) + "," +
                         label("device", settings.writers[i] != nullptr ? settings.writers[i] : "");
    int percent = drives.writers[i].percent.load();
    char value[32];
    snprintf(value, sizeof value, "%g", percent / 100.0);
    out += "velserver_writer_progress_ratio{" + labels + "} " + value + "\n";
  }
  if (settings.copySupport) {
    head(out, "reader_state", "gauge", "1 for the state each reader is in, 0 for the others.");
    appendDriveStates(out, "reader_state", drives.readers, settings.readers, settings.numberOfReaders,
                      kReaderStateList, 3);
  }
  single(out, "writer_queue_length", "gauge",
         "Connections waiting for a writer (one queue serves all writers).", status.writersWaiting());
}

void appendLoad(std::string& out) {
  Store* store = status.getStore();
  single(out, "connections_open", "gauge", "Open client connections.", Server::openConnections());
  single(out, "connections_max", "gauge", "Most client connections served at once (maxOpenConnections).",
         status.config().maxOpenConnections);
  single(out, "sessions_open", "gauge", "Open spool sessions.",
         store != nullptr ? store->getOpenSessions() : 0);
  single(out, "sessions_max", "gauge", "Most spool sessions open at once (maxOpenSessions).",
         status.config().maxOpenSessions);
  single(out, "store_size_bytes", "gauge", "Bytes the spool store holds.",
         store != nullptr ? 1024LL * store->getSizeInKBytes() : 0);
  single(out, "store_limit_bytes", "gauge", "Bytes the spool store may hold.",
         store != nullptr ? 1024LL * store->getMaxSizeInKBytes() : 0);
  single(out, "upload_bytes_total", "counter", "Upload bytes announced by clients since the start.",
         operationCounters.uploadBytes());
}

void appendTools(std::string& out) {
  head(out, "tool_failures_total", "counter",
       "Runs of outside programs that ended with a status other than 0 or by a signal, by tool.");
  for (int i = 0; i < OperationCounters::kToolCount; i++) {
    sample(out, "tool_failures_total", label("tool", OperationCounters::kTools[i]),
           operationCounters.toolFailures(i));
  }
}

void appendServer(std::string& out) {
  Config& settings = status.config();
  bool pending;
  {
    std::lock_guard<std::mutex> reloading(settings.reloadLock());
    pending = settings.configError != nullptr;
  }
  single(out, "config_error", "gauge", "1 while a configuration error is pending, else 0.", pending ? 1 : 0);
  head(out, "build_info", "gauge", "The server's version, as a label; always 1.");
  sample(out, "build_info", label("version", kProgramVersion), 1);
}

}  // namespace

std::string Metrics::text() {
  std::string out;
  out.reserve(8192);
  appendBurns(out);
  appendDurations(out);
  appendDrives(out);
  appendLoad(out);
  appendTools(out);
  appendServer(out);
  return out;
}

}  // namespace vel
