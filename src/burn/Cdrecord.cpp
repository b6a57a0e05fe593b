/*
 * Runs cdrecord on one device and turns the parser's verdict on each output line into control
 * flow: the line is returned, or an exception carries the parser's failure text to the caller.
 */
#include "burn/Cdrecord.h"

#include "burn/BurnSettings.h"
#include "core/Exception.h"

namespace vel {

const char* Cdrecord::writerDevice(const BurnSettings& settings, int writerIndex) {
  // The range checks come before the array access, so -1 (no writer held) never indexes writers; a
  // gap in the list is refused too.
  if (writerIndex < 0 || writerIndex >= settings.numberOfWriters || writerIndex >= kMaxDrives ||
      settings.writers[writerIndex].get() == nullptr) {
    throw new Exception("no writer reserved");
  }
  return settings.writers[writerIndex].get();
}

Cdrecord::Cdrecord(const BurnSettings& settings, int writerIndex, DiscInfo* discInfo)
    : Process(settings.cdrecordPath.c_str()), parser_(discInfo) {
  addArg("dev=%s", writerDevice(settings, writerIndex));
}

Cdrecord::Cdrecord(const BurnSettings& settings, Device device, DiscInfo* discInfo)
    : Process(settings.cdrecordPath.c_str()), parser_(discInfo) {
  addArg("dev=%s", device.name);
}

const char* Cdrecord::nextLine(int timeoutSeconds) {
  const char* line = Process::nextLine(timeoutSeconds);
  if (line == nullptr) return nullptr;
  CdrecordParser::Verdict verdict = parser_.parseLine(line);
  if (verdict == CdrecordParser::kGoOn) return line;
  // Other failing verdicts skip terminate() but throw all the same.
  if (verdict == CdrecordParser::kStopAndFail) terminate();
  throw new Exception("%s", parser_.failure());
}

}  // namespace vel
