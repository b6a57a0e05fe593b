/*
 * Turns the output of a cdrdao run into state the caller can query: nextLine reads a line and has
 * the parser match it before handing it on.
 */
#include "burn/Cdrdao.h"

#include <cstdio>
#include <cstring>

#include "burn/DiscInfo.h"
#include "burn/BurnSettings.h"

namespace vel {

void CdrdaoParser::parseLine(const char* line) {
  // Reset first, so a null or unmatched line cannot pass for progress; the earlier figures stay.
  lineKind_ = kOtherLine;
  if (line == nullptr) return;
  line += strspn(line, " \t");
  int first = 0;
  int second = 0;
  int third = 100;
  if (sscanf(line, "%d DATA %d", &first, &second) == 2) {
    if (discInfo_ != nullptr && first == 1) discInfo_->firstTrackIsData = 1;
    return;
  }
  // With "(Buffers 98% 100%)" the last %d meets the "s", so count is 2 and the second pattern
  // supplies 98.
  int count = sscanf(line, "Wrote %d of %d MB (Buffer %d", &first, &second, &third);
  // cdrdao 1.2.4 writes "(Buffers %d%% %d%%)" when it also reports the
  // drive's buffer; the first figure is its own.
  if (count == 2 && sscanf(line, "Wrote %*d of %*d MB (Buffers %d", &third) == 1) count = 3;
  if (count >= 2) {
    written_ = first;
    total_ = second;
    buffer_ = count >= 3 ? third : 100;
    lineKind_ = kProgressLine;
  }
}

Cdrdao::Cdrdao(const BurnSettings& settings, DiscInfo* discInfo)
    : Process(settings.cdrdaoPath.c_str()), parser_(discInfo) {}

const char* Cdrdao::nextLine(int timeoutSeconds) {
  const char* line = Process::nextLine(timeoutSeconds);
  parser_.parseLine(line);
  return line;
}

}  // namespace vel
