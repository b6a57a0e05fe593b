// The burning engine's readers of tool output on any text: the bytes are
// the lines of one run of each tool (cdrecord writing, then the verify
// program on the same medium record as after a real burn; cdrdao
// copying; growisofs writing, blanking and dvd+rw-format; mkisofs; the
// multi-session query). Each line goes to the tool's parser and then to
// the code that follows the run for the client (hints, the medium record,
// the writer's status words), with the state kept from line to line as in
// a real run. An exception a follower throws ends that run, as it would.
// Checks the promises the parsers make about what they return.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "LineConnection.h"
#include "burn/Cdrdao.h"
#include "burn/CdrecordParser.h"
#include "burn/DVDWriter.h"
#include "burn/DiscOperations.h"
#include "burn/ImageMaker.h"
#include "burn/Verify.h"
#include "burn/WriteProgress.h"

using namespace vel;

namespace {

using Lines = std::vector<std::string>;

void checkSenseTexts(CdrecordParser& parser) {
  for (int code = -1; code <= CdrecordParser::kCommands; code++) {
    const char* text = parser.senseText(code);
    if (text != nullptr && strlen(text) >= CdrecordParser::kSenseTextSize) abort();
  }
  const char* error = parser.errorText();
  if (error != nullptr && strlen(error) >= CdrecordParser::kSenseTextSize) abort();
}

void cdrecordWriteAndVerify(const Lines& lines, bool overburn) {
  fuzz::LineConnection connection;
  DiscInfo& info = connection.getDiscInfo();
  CdrecordParser parser(&info);
  if (overburn) parser.allowOverburn();
  for (const std::string& line : lines) {
    if (parser.parseLine(line.c_str()) != CdrecordParser::kGoOn) {
      if (parser.failure() == nullptr) abort();
      break;
    }
    followCdrecordLine(connection, parser, line.c_str());
  }
  checkSenseTexts(parser);
  parser.trayClosedOrReady();
  parser.becomingReady();
  parser.mediumAbsent();
  int figures[3];
  capacityFigures(info, figures);
  expectedBlankSeconds("all", info);
  expectedBlankSeconds("fast", info);
  VerifyRun run;
  for (const std::string& line : lines) followVerifyLine(connection, run, line.c_str());
  if (run.errors < 0) abort();
}

void cdrdaoCopy(const Lines& lines) {
  fuzz::LineConnection connection;
  CdrdaoParser parser(&connection.getDiscInfo());
  for (const std::string& line : lines) {
    parser.parseLine(line.c_str());
    followCdrdaoLine(connection, parser, line.c_str());
  }
}

void growisofsWrite(const Lines& lines) {
  fuzz::LineConnection connection;
  DiscInfo& info = connection.getDiscInfo();
  info.blocksTotal = kDVDBlocks;
  info.blocksCurrent = kDVDBlocks;
  GrowisofsProgress state;
  fuzz::tolerating([&] {
    for (const std::string& line : lines) {
      GrowisofsLine parsed = parseGrowisofsLine(line.c_str());
      if (parsed.kind == GrowisofsLine::kProgress && parsed.total <= 0) abort();
      followGrowisofsLine(connection, line.c_str(), state);
    }
  });
}

void otherDVDRuns(const Lines& lines) {
  fuzz::LineConnection connection;
  for (const std::string& line : lines) followDVDBlankLine(connection, line.c_str());
  for (const std::string& line : lines) followFormatLine(connection, line.c_str());
}

void mkisofsRun(const Lines& lines) {
  fuzz::LineConnection connection;
  for (const std::string& line : lines) {
    MkisofsLine parsed = parseMkisofsLine(line.c_str());
    if (parsed.kiloBytes < -1 || parsed.extentsWritten < -1) abort();
    followMkisofsLine(connection, line.c_str());
  }
}

void multiSessionQuery(const Lines& lines) {
  fuzz::LineConnection connection;
  fuzz::tolerating([&] { takeMultiSessionInfo(connection, lines.empty() ? nullptr : lines[0].c_str()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Lines lines = fuzz::linesOf(data, size);
  cdrecordWriteAndVerify(lines, size % 2 == 1);
  cdrdaoCopy(lines);
  growisofsWrite(lines);
  otherDVDRuns(lines);
  mkisofsRun(lines);
  multiSessionQuery(lines);
  return 0;
}
