#include "burn/Cdrecord.h"

#include "config/Config.h"
#include "core/Exception.h"

namespace vel {

const char* Cdrecord::writerDevice(int writerIndex) {
  if (writerIndex < 0 || writerIndex >= config.numberOfWriters || writerIndex >= Config::kMaxDrives ||
      config.writers[writerIndex] == nullptr) {
    throw new Exception("no writer reserved");
  }
  return config.writers[writerIndex];
}

Cdrecord::Cdrecord(int writerIndex, DiscInfo* discInfo)
    : Process(config.getActiveValue("cdrecordPath").c_str()), parser_(discInfo) {
  addArg("dev=%s", writerDevice(writerIndex));
}

Cdrecord::Cdrecord(Device device, DiscInfo* discInfo)
    : Process(config.getActiveValue("cdrecordPath").c_str()), parser_(discInfo) {
  addArg("dev=%s", device.name);
}

const char* Cdrecord::nextLine(int timeoutSeconds) {
  const char* line = Process::nextLine(timeoutSeconds);
  if (line == nullptr) return nullptr;
  CdrecordParser::Verdict verdict = parser_.parseLine(line);
  if (verdict == CdrecordParser::kGoOn) return line;
  if (verdict == CdrecordParser::kStopAndFail) terminate();
  throw new Exception("%s", parser_.failure());
}

}  // namespace vel
