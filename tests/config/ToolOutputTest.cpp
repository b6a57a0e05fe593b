// The parsers of the tools' outputs, fed with text: lines captured from
// the Debian tools (genisoimage 1.1.11, wodim 1.1.11, growisofs 7.1,
// mpg123 1.31.2, ogg123 1.4.2, sox 14.4.2) beside the older forms the
// parsers also read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/ToolOutput.h"
#include "support/ErrorOf.h"

namespace vel::test {
namespace {

// Packs literal lines and an exit code into the structure the parsers take, so no tool has to be
// installed or started; the code defaults to 0, a successful run.
ToolOutput outputOf(std::vector<std::string> lines, int result = 0) { return {std::move(lines), result}; }

TEST(ToolOutputTest, MkisofsAndCdrecordVersions) {
  using Parser = ToolVersion (*)(const ToolOutput&);
  // A row expects either a version or an error text, and the other is "". The error rows cover
  // three stages: no usable output, a non-zero exit code even though the version line reads well,
  // and a line holding nothing after the tool's name. A line mentioning .mkisofsrc does not count
  // as output: alone it gives the same error as an empty list, and before a real line it is passed
  // over.
  struct Case {
    Parser parse;
    std::vector<std::string> lines;
    int exitCode;
    const char* version;
    const char* error;  // "" when the parse succeeds
  } cases[] = {
      {parseMkisofsVersion, {"genisoimage 1.1.11 (Linux)"}, 0, "genisoimage 1.1.11", ""},
      {parseMkisofsVersion, {"warning: .mkisofsrc ignored", "mkisofs 2.01 (Linux)"}, 0, "mkisofs 2.01", ""},
      {parseMkisofsVersion, {}, 0, "", "Cannot run mkisofs"},
      {parseMkisofsVersion, {"x.mkisofsrc"}, 0, "", "Cannot run mkisofs"},
      {parseMkisofsVersion, {"mkisofs 2.01"}, 1, "", "Error running mkisofs -version"},
      {parseMkisofsVersion, {"mkisofs"}, 0, "", "Cannot get the version of mkisofs"},
      // wodim names itself on the second line; the first line counts.
      {parseCdrecordVersion,
       {"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ", "Wodim 1.1.11",
        "Copyright (C) 2006 Cdrkit suite contributors"},
       0, "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd", ""},
      {parseCdrecordVersion, {"Cdrecord-Clone 3.01 (x86_64)"}, 0, "Cdrecord-Clone 3.01", ""},
      {parseCdrecordVersion, {"Cdrecord 2.0 (a build)"}, 0, "Cdrecord 2.0", ""},
      {parseCdrecordVersion, {}, 0, "", "can't run cdrecord"},
      {parseCdrecordVersion, {"Cdrecord 2.0"}, 2, "", "error running cdrecord -version"},
      {parseCdrecordVersion, {"Cdrecord"}, 0, "", "can't get version of cdrecord"},
  };
  for (const Case& t : cases) {
    // Made afresh for each row, so that after a failed parse its version is still empty and
    // matches the "" of the error rows.
    ToolVersion version;
    // The first line labels a failure; the test for an empty list is needed because some rows have
    // no line to index.
    std::string line = t.lines.empty() ? "" : t.lines[0];
    // The lambda assigns through a reference, which lets one call deliver both the error text and
    // the parsed version checked next.
    EXPECT_EQ(t.error, errorOf([&] { version = t.parse(outputOf(t.lines, t.exitCode)); })) << line;
    EXPECT_EQ(t.version, version.version) << line;
  }
  // The version stops before the bracketed system name, while the line field keeps the text whole.
  // It also has to be the line that was accepted, the second here, not the warning.
  ToolVersion version = parseMkisofsVersion(outputOf({"warning: .mkisofsrc ignored", "mkisofs 2.01 (Linux)"}));
  EXPECT_EQ("mkisofs 2.01 (Linux)", version.line);
}

TEST(ToolOutputTest, GrowisofsVersion) {
  // The number is read both from the long banner, after "version" and before a comma, and from the
  // short form right after the name: "growisofs 5.21" gives 5 and 21, so the minor part is a whole
  // number and not one digit. The genisoimage line has a version too, but of another program, and
  // must be turned down.
  struct Case {
    const char* line;
    bool read;
    int major;
    int minor;
  } cases[] = {
      {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", true, 7, 1},
      {"* /usr/bin/growisofs by <x>, version 5.1,", true, 5, 1},
      {"growisofs 5.21", true, 5, 21},
      {"growisofs 6.0", true, 6, 0},
      {"dvd tools 5.21", false, 0, 0},
      {"  front-ending to genisoimage: genisoimage 1.1.11 (Linux)", false, 0, 0},
  };
  for (const Case& t : cases) {
    // Both start at 0 because the rejected rows expect 0 in each; a parser that stored numbers
    // before turning a line down would be noticed.
    int major = 0;
    int minor = 0;
    EXPECT_EQ(t.read, parseGrowisofsVersion(t.line, &major, &minor)) << t.line;
    EXPECT_EQ(t.major, major) << t.line;
    EXPECT_EQ(t.minor, minor) << t.line;
  }
}

TEST(ToolOutputTest, AudioToolVersionsAndGracetime) {
  using Parser = std::string (*)(const ToolOutput&);
  // These parsers return plain text and give "" when no version is found, instead of throwing. The
  // version may stand on a later line, as in the first row, and it ends at a semicolon, a colon or
  // the end of the line. For ogg123 the words after the program's name are kept.
  struct Case {
    Parser parse;
    std::vector<std::string> lines;
    const char* version;
  } cases[] = {
      {parseMpg123Version,
       {"", "\tversion 1.31.2; written and copyright by Michael Hipp and others",
        "        --version          give name / version string"},
       "1.31.2"},
      {parseMpg123Version, {"mpg123 player", "Version 0.59r"}, "0.59r"},
      {parseMpg123Version, {"no such option"}, ""},
      {parseOgg123Version, {"ogg123 from vorbis-tools 1.4.2"}, "from vorbis-tools 1.4.2"},
      {parseOgg123Version, {"ogg123 from vorbis-tools 1.0.1: built today"}, "from vorbis-tools 1.0.1"},
      {parseSoxVersion,
       {"sox:      SoX v14.4.2", "",
        "Usage summary: [gopts] [[fopts] infile]... [fopts] outfile [effect [effopt]]..."},
       "14.4.2"},
      {parseSoxVersion, {"sox: Version 12.17.4"}, "12.17.4"},
  };
  // Indexing the first line is allowed because no row has an empty list.
  for (const Case& t : cases) EXPECT_EQ(t.version, t.parse(outputOf(t.lines))) << t.lines[0];

  // The option has to appear in the tool's help text; a list with other options alone gives false.
  EXPECT_TRUE(offersGracetime(
      outputOf({"\tspeed=#\tset speed of drive", "\tgracetime=#\tset the grace time before starting to write to #."})));
  EXPECT_FALSE(offersGracetime(outputOf({"\tspeed=#\tset speed"})));
}

TEST(ToolOutputTest, BusScanLines) {
  // Nine lines go in and seven drives come out: the bus heading and the empty slot marked "*" give
  // no entry, while the last line gives one with empty fields.
  std::vector<ScannedDrive> drives = parseScanbus(outputOf({
      "scsibus0:",
      "\t0,0,0\t  0) 'ATAPI   ' 'CD-ROM XM-6201B ' '1.00' Removable CD-ROM",
      "\t0,1,0\t  1) 'YAMAHA  ' 'CRW8424S        ' '1.0j' Removable CD-ROM",
      "\t0,2,0\t  2) *",
      "\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GH24NSD1 ' 'LG00' Removable CD-ROM",
      "\t1,1,0\t101) 'X       ' 'DVD-RW CDROM    ' '1.0' Removable CD-ROM",
      "\t1,2,0\t102) 'HL-DT-ST' 'BD-RE  BH16NS40 ' '1.02' Removable CD-ROM",
      "\t1,3,0\t103) 'HL-DT-ST' 'BD-ROM  CH10LS20' '1.00' Removable CD-ROM",
      "CD-ROM drives:",
  }));
  // The product is compared with its padding blanks, so the parser must hand the quoted field over
  // uncut.
  struct Expected {
    const char* specification;
    const char* product;
    bool isWriter;
  } expected[] = {
      {"0,0,0", "CD-ROM XM-6201B ", false},
      {"0,1,0", "CRW8424S        ", true},
      {"1,0,0", "DVDRAM GH24NSD1 ", false},
      // A writer keyword inside a CD-ROM product does not make a writer.
      {"1,1,0", "DVD-RW CDROM    ", false},
      // A Blu-ray writer, and a Blu-ray reader.
      {"1,2,0", "BD-RE  BH16NS40 ", true},
      {"1,3,0", "BD-ROM  CH10LS20", false},
      // Says CD-ROM but names no drive.
      {"", "", false},
  };
  // Stops the test on a wrong count, since the loop uses the index of a found drive for the
  // expected table as well.
  ASSERT_EQ(std::size(expected), drives.size());
  for (size_t i = 0; i < drives.size(); i++) {
    EXPECT_EQ(expected[i].specification, drives[i].specification) << drives[i].line;
    EXPECT_EQ(expected[i].product, drives[i].product) << drives[i].line;
    EXPECT_EQ(expected[i].isWriter, drives[i].isWriter) << drives[i].line;
  }
  // What wodim prints on a machine without drives.
  EXPECT_TRUE(parseScanbus(outputOf({"wodim: No such file or directory. ", "Cannot open SCSI driver!",
                                     "For possible targets try 'wodim --devices' or 'wodim -scanbus'.",
                                     "For possible transport specifiers try 'wodim dev=help'."},
                                    255))
                  .empty());
}

TEST(ToolOutputTest, InquiryDescription) {
  // In the first two rows the padding of vendor and product is dropped, but that of the revision
  // stays: '1.0 ' ends the description with a blank. Output without any of the fields gives "".
  struct Case {
    std::vector<std::string> lines;
    const char* description;
  } cases[] = {
      {{"Device type    : Removable CD-ROM", "Vendor_info    : 'YAMAHA  '", "Identifikation : 'CRW8424S        '",
        "Revision       : '1.0j'"},
       "YAMAHA CRW8424S 1.0j"},
      {{"Vendor_info    : 'YAMAHA  '", "Identifikation : 'CRW8424S        '", "Revision       : '1.0 '"},
       "YAMAHA CRW8424S 1.0 "},
      // The installed cdrecord spells the product field this way.
      {{"Vendor_info    : 'HL-DT-ST'", "Identification : 'DVDRAM GH24NSD1 '", "Revision       : 'LG00'"},
       "HL-DT-ST' DVDRAM LG00"},
      {{"wodim: No such file or directory. ", "Cannot open SCSI driver!"}, ""},
  };
  for (const Case& t : cases) EXPECT_EQ(t.description, parseInquiry(outputOf(t.lines))) << t.lines[0];
}

}  // namespace
}  // namespace vel::test
