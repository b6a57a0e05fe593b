// Fleet: the choice of one station among several. A host list
// "host1,host2:12412,host3" names the stations (the port defaulting to
// -P); every station's /status.json is asked at once, each with a short
// time limit, and the station chosen is the one that can take a job
// soonest: of those that answered with a station's status and have no
// configuration error, one with a free writer first, then the one with
// the shortest writer queue, ties in list order. Threads: one per station
// while asking, joined before the choice; the rest on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ProgressDisplay.h"
#include "StationStatus.h"

namespace vel::client {

struct Station {
  std::string host;
  int port = 0;
};

// Time limit for one station's answer.
constexpr int kStationTimeoutMs = 2000;

// The entries of `list`. Throws ClientError(kExitUsage) for an empty
// entry or a port that is not 1 to 65535.
std::vector<Station> parseStations(const std::string& list, int defaultPort);

// What each station answered, in list order (empty: no answer or no
// status).
std::vector<std::optional<StationStatus>> askStations(const std::vector<Station>& stations);

// The index of the station the rule picks, or -1 when none can be used.
int chooseStation(const std::vector<std::optional<StationStatus>>& answers);

// Why a station's answer was or was not taken, for the message.
std::string describe(const std::optional<StationStatus>& answer);

// Sets options.host and options.port from the host list: the chosen
// station for the commands that need a writer (burn, audio, iso, copy,
// blank) when the list has more than one entry and --no-fleet is not
// given, else the first entry. Tells which station was chosen and why the
// others were not. Throws ClientError(kExitNoConnection) when no station
// can be used.
void pickStation(ClientOptions& options, ProgressDisplay& display);

}  // namespace vel::client
