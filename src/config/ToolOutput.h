// The output of one run of an outside tool, and the parsers that read what
// the tool detection needs from it: the versions of mkisofs, cdrecord,
// growisofs and the audio tools, whether cdrecord offers a grace time, the
// drives of a bus scan and a drive's inquiry. The parsers take the text
// (and the exit code) only, never a process, so they can be checked
// against captured lines of the real tools. Plain functions of their
// arguments; any thread. Failures are thrown as Exception* with the texts
// that the reload reports.
#pragma once

#include <string>
#include <vector>

namespace vel {

// The complete output (standard error joined) and exit code of one run.
struct ToolOutput {
  std::vector<std::string> lines;
  int result = -1;
};

// A version as the status page shows it: the first two words of the
// version line, and the line itself (for the log).
struct ToolVersion {
  std::string version;
  std::string line;
};

// The first line not about ".mkisofsrc". Throws "Cannot run mkisofs" (no
// such line), "Error running mkisofs -version" (exit code not 0),
// "Cannot get the version of mkisofs" (fewer than two words).
ToolVersion parseMkisofsVersion(const ToolOutput& output);
// The first line. Throws "can't run cdrecord", "error running cdrecord
// -version", "can't get version of cdrecord" in the same cases.
ToolVersion parseCdrecordVersion(const ToolOutput& output);
// True when cdrecord's -help lists "gracetime=#".
bool offersGracetime(const ToolOutput& output);
// The version in growisofs's first --version line, in its short form
// "growisofs 5.21" or as "* <program> by <...>, version 7.1,". False when
// the line has neither form.
bool parseGrowisofsVersion(const std::string& line, int* major, int* minor);
// The versions of the audio tools from their help or version output: the
// last line that names one wins; "" when none does.
std::string parseMpg123Version(const ToolOutput& output);
std::string parseOgg123Version(const ToolOutput& output);
std::string parseSoxVersion(const ToolOutput& output);

// One drive line of a bus scan (a line that says "CD-ROM" or "WORM").
struct ScannedDrive {
  std::string line;
  // "bus,target,lun"; "" when the line starts with no bus numbers.
  std::string specification;
  // The 16 characters after the line's third quote.
  std::string product;
  // The product names a writer (and not a CD-ROM reader).
  bool isWriter = false;
};
// The drive lines of cdrecord -scanbus, in order.
std::vector<ScannedDrive> parseScanbus(const ToolOutput& output);
// The description of cdrecord -inq: the values of the vendor, product and
// revision fields, each followed by a blank, with a closing "' " removed.
std::string parseInquiry(const ToolOutput& output);

}  // namespace vel
