// The tool detection's readers of tool output (versions, grace time, bus
// scan, inquiry) on any text: the bytes become the lines of one run, the
// first byte its exit code. The parsers' own errors are thrown as
// Exception pointers and are expected.
#include <string>

#include "FuzzInput.h"
#include "config/ToolOutput.h"

using namespace vel;

namespace {

ToolOutput outputOf(const uint8_t* data, size_t size) {
  ToolOutput output;
  output.result = size > 0 ? data[0] % 4 : 0;
  output.lines = size > 0 ? fuzz::linesOf(data + 1, size - 1) : fuzz::linesOf(data, 0);
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ToolOutput output = outputOf(data, size);
  fuzz::tolerating([&] { parseMkisofsVersion(output); });
  fuzz::tolerating([&] { parseCdrecordVersion(output); });
  fuzz::tolerating([&] { offersGracetime(output); });
  for (const std::string& line : output.lines) {
    int major = 0, minor = 0;
    fuzz::tolerating([&] { parseGrowisofsVersion(line, &major, &minor); });
  }
  fuzz::tolerating([&] { parseMpg123Version(output); });
  fuzz::tolerating([&] { parseOgg123Version(output); });
  fuzz::tolerating([&] { parseSoxVersion(output); });
  fuzz::tolerating([&] { parseScanbus(output); });
  fuzz::tolerating([&] { parseInquiry(output); });
  return 0;
}
