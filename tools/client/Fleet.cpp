/*
 * Turns a comma-separated host list into one host and port stored back in the options. pickStation
 * drives the rest: it parses the list and, for a command that needs a writer, queries the stations
 * in parallel, ranks the answers and reports the outcome. Stations and answers are two vectors
 * matched by index, so neither may be reordered or filtered between asking and choosing. The
 * asking threads share those vectors and are joined before anything reads the answers.
 */
#include "Fleet.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ClientError.h"
#include "HttpFetch.h"

namespace vel::client {

namespace {

[[noreturn]] void badEntry(const std::string& entry) {
  throw ClientError(kExitUsage, "the host list entry \"" + entry + "\" is not HOST[:PORT]\n");
}

// Splits at the last colon; without one the default port stands. "host2:12412" gives host2 and
// 12412, while "host2:" and ":80" are both refused, for an empty port and an empty host.
Station stationOf(const std::string& entry, int defaultPort) {
  Station station{entry, defaultPort};
  size_t colon = entry.rfind(':');
  if (colon != std::string::npos) {
    std::string digits = entry.substr(colon + 1);
    char* end = nullptr;
    long port = strtol(digits.c_str(), &end, 10);
    // The end pointer catches trailing characters such as "80x". A number too large for long is
    // clamped by strtol and so still fails the range test.
    if (digits.empty() || *end != '\0' || port < 1 || port > 65535) badEntry(entry);
    station = {entry.substr(0, colon), static_cast<int>(port)};
  }
  if (station.host.empty()) badEntry(entry);
  return station;
}

}  // namespace

std::vector<Station> parseStations(const std::string& list, int defaultPort) {
  std::vector<Station> stations;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last entry comma is npos, and substr cuts the oversized count at the end of the
    // list. A trailing comma leaves an empty last entry, which stationOf refuses.
    stations.push_back(stationOf(list.substr(start, comma - start), defaultPort));
    if (comma == std::string::npos) return stations;
    start = comma + 1;
  }
}

std::vector<std::optional<StationStatus>> askStations(const std::vector<Station>& stations) {
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<std::optional<StationStatus>> answers(stations.size());
  std::vector<std::thread> askers;
  for (size_t i = 0; i < stations.size(); i++) {
    // The index is captured by value because the loop goes on changing i while the threads run;
    // the vectors are captured by reference and outlive the threads because of the joins below.
    askers.emplace_back([&, i] {
      std::string json = fetchPage(stations[i].host, stations[i].port, "/status.json", kStationTimeoutMs);
      if (!json.empty()) answers[i] = readStationStatus(json);
    });
  }
  for (std::thread& asker : askers) asker.join();
  return answers;
}

int chooseStation(const std::vector<std::optional<StationStatus>>& answers) {
  int best = -1;
  // Pairs compare by their first part, then by the second: a station with a free writer gives (0,
  // queue) and beats (1, 0). Call it only for an index whose answer is present, as it dereferences
  // the optional.
  auto key = [&](int i) {
    const StationStatus& s = *answers[i];
    return std::make_pair(s.freeWriters > 0 ? 0 : 1, s.writerQueue);
  };
  for (int i = 0; i < static_cast<int>(answers.size()); i++) {
    const std::optional<StationStatus>& answer = answers[i];
    if (!answer || answer->configError || answer->writers == 0) continue;
    // The strict comparison keeps the earlier station on a tie.
    if (best < 0 || key(i) < key(best)) best = i;
  }
  return best;
}

// Tests in the same order as chooseStation, so the first three texts are exactly the reasons for
// which a station is passed over.
std::string describe(const std::optional<StationStatus>& answer) {
  if (!answer) return "no answer";
  if (answer->configError) return "configuration error";
  if (answer->writers == 0) return "no writer";
  if (answer->freeWriters > 0) return std::to_string(answer->freeWriters) + " writer(s) free";
  return "no writer free, " + std::to_string(answer->writerQueue) + " waiting";
}

void pickStation(ClientOptions& options, ProgressDisplay& display) {
  std::vector<Station> stations = parseStations(options.host, options.port);
  static const char* const kWriterCommands[] = {"burn", "audio", "iso", "copy", "blank"};
  bool needsWriter = false;
  for (const char* command : kWriterCommands) needsWriter = needsWriter || options.command == command;
  if (stations.size() > 1 && needsWriter && !options.noFleet) {
    std::vector<std::optional<StationStatus>> answers = askStations(stations);
    int chosen = chooseStation(answers);
    std::string report;
    for (size_t i = 0; i < stations.size(); i++) {
      report += "  " + stations[i].host + ":" + std::to_string(stations[i].port) + ": " +
                describe(answers[i]) + "\n";
    }
    if (chosen < 0) throw ClientError(kExitNoConnection, "no station can take the job:\n" + report);
    display.line("using " + stations[chosen].host + ":" + std::to_string(stations[chosen].port) + " of " +
                 std::to_string(stations.size()) + " stations");
    if (display.verbosity() == Verbosity::kVerbose) fputs(report.c_str(), stdout);
    // The chosen station takes the first place, so the assignments below serve both the fleet
    // choice and the plain case of the first entry.
    stations[0] = stations[chosen];
  }
  options.host = stations[0].host;
  options.port = stations[0].port;
}

}  // namespace vel::client
