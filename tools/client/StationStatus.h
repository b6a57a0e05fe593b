// StationStatus: what the fleet choice needs from one station's
// /status.json: whether it has a configuration error, how many of its
// writers are free and how many connections wait for a writer. Read by a
// small strict JSON reader (objects, arrays, strings with their escapes,
// numbers, true, false, null; at most kMaxDepth levels deep): an answer
// that is not such JSON, or lacks "writers", is no status. Pure data and
// functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace vel::client {

struct StationStatus {
  bool configError = false;
  int writers = 0;
  int freeWriters = 0;
  long long writerQueue = 0;
};

constexpr int kMaxDepth = 32;

// The status read from `json`; empty when it is not a station's status.
std::optional<StationStatus> readStationStatus(const std::string& json);

}  // namespace vel::client
