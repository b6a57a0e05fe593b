// StatusJSON builds the answer of "/status.json": the status page's facts
// for programs (the writers with state, progress, owner when showUsers is
// on and the reservation's time left; the readers; the writer queue; the
// connections and projects with their limits; the store; the last
// results; the totals; the server's version; a pending configuration
// error). Like a view of the status page, it reads the configuration
// again while an error is pending. Every text is a JSON string escaped as
// MachineText says. Any thread.
//
// Shape (sizes in bytes, times in seconds):
//   {"server":"Velserver","version":"2.5.2","configError":null|"...",
//    "writers":[{"number":1,"device":"0,0,0","state":"free","percent":0,
//                "secondsLeft":0,"owner":"user@peer"(showUsers, reserved)}],
//    "writerQueue":0,"readers":[{"number":1,"device":"...","state":"free"}],
//    "connections":{"open":1,"max":20},"projects":{"open":0,"max":5},
//    "store":{"projects":0,"maxBytesPerProject":...,"sizeBytes":...,"limitBytes":...},
//    "results":[{"number":3,"date":"20270101","time":"12:00:00","user":"...",
//                "bytes":...,"result":"OK"}],
//    "totals":{"burnsNow":1,"burnsBefore":2,"megabytesNow":...,"megabytesBefore":...}}
// The owner and the results' users are left out while showUsers is off.
#pragma once

#include <string>

namespace vel {

class StatusJSON {
 public:
  static constexpr const char* kContentType = "application/json";

  static std::string text();
};

}  // namespace vel
