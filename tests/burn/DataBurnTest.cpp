// Data sessions burnt end to end: the real server writes a client's upload
// onto the emulated writer, and the disc read back with isoinfo holds the
// same files byte for byte; the client's hint sequence, the reply, the
// statistics line, and afterwards a free writer and no child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "core/Version.h"
#include "burn/BurnServer.h"

namespace vel::test {
namespace {

const Tree kTree = {
    {"readme.txt", "hello disc\n"},
    {"docs/a b.txt", std::string(5000, 'a')},
    {"docs/deep/er/x.bin", std::string(300000, '\x5a') + "end"},
    {"empty/", ""},
};

// The status words of a one-copy data burn onto a blank CD-R that is
// closed (the capacity figure is for an 80-minute blank).
const Lines kClosedDataBurn = {"writer reserved", "CD detected", "making image", "msinfo 0 0", "image ready",
                               "cdrecord started", "capacity 719698 719698 *", "fixating", "CD was closed"};

struct Mode {
  const char* name;
  const char* config;
};

class DataBurn : public ::testing::TestWithParam<Mode> {};

TEST_P(DataBurn, FilesReachTheDiscExactly) {
  BurnServer server(GetParam().config);
  ASSERT_TRUE(server.ready()) << server.log();
  auto client = server.client("data");
  ASSERT_EQ(client->upload(kTree), "");
  ASSERT_EQ(client->last("setCloseCD"), "OK ");
  ASSERT_EQ(client->last("setRockRidge"), "OK ");
  BurnResult result = client->burn();
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  EXPECT_EQ(result.statusHints(), kClosedDataBurn) << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(result.hasHint("Track 01: ")) << ::testing::PrintToString(result.lines);
  EXPECT_EQ(client->last("putFile x 1 644 1", "x"), "ERR no open session");

  std::string image = server.mediumImage(0);
  ASSERT_NE(image, "");
  IsoReader::expectTree(image, kTree);
  EXPECT_EQ(IsoReader::files(image),
            (std::vector<std::string>{"/docs", "/docs/a b.txt", "/docs/deep", "/docs/deep/er", "/docs/deep/er/x.bin",
                                      "/empty", "/readme.txt"}));

  // The image maker's options in their order; the last run made the image
  // (on the fly, the run before it measured it with -print-size).
  std::vector<Lines> makers = server.toolRuns("mkisofs-dummy");
  ASSERT_FALSE(makers.empty());
  Lines options = makers.back();
  bool onTheFly = std::string(GetParam().name) == "OnTheFly";
  Lines expected = {"-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui"};
  if (!onTheFly) {
    expected.insert(expected.end(), {"-o", "*"});
  }
  expected.insert(expected.end(), {"-volid", "*", "-p", std::string("Velserver ") + kProgramVersion, "-P", "*", server.dir() / "default_files", "."});
  ASSERT_EQ(options.size(), expected.size()) << ::testing::PrintToString(options);
  for (size_t i = 0; i < expected.size(); i++) {
    if (expected[i] != "*") {
      EXPECT_EQ(options[i], expected[i]) << i << ": " << ::testing::PrintToString(options);
    }
  }
  EXPECT_TRUE(std::regex_match(options[expected.size() - 3],
                               std::regex(R"(\d{8} \d\d:\d\d:\d\d, User: \S+, Org: .*)")))
      << options[expected.size() - 3];
  if (onTheFly) {
    EXPECT_EQ(makers.size(), 2u);
    EXPECT_EQ(makers.front().front(), "-print-size");
  }

  // The writer's track part: the image file, or standard input with the
  // measured size (this small image is padded to 512 extents).
  std::vector<Lines> runs = server.toolRuns("cdrecord-dummy");
  auto write = std::find_if(runs.begin(), runs.end(),
                            [](const Lines& run) { return std::find(run.begin(), run.end(), "-v") != run.end(); });
  ASSERT_NE(write, runs.end());
  Lines tail(std::find(write->begin(), write->end(), "-v") + 1, write->end());
  // The statistics count what was written: the image (on the fly with its
  // padding to 512 extents).
  long long writtenBytes = 0;
  if (std::string(GetParam().name) == "OnTheFly") {
    ASSERT_EQ(tail.size(), 5u) << ::testing::PrintToString(tail);
    int extents = 0;
    ASSERT_EQ(sscanf(tail[0].c_str(), "tsize=%ds", &extents), 1) << tail[0];
    EXPECT_LT(extents, 512);
    EXPECT_EQ(Lines(tail.begin() + 1, tail.end()),
              (Lines{"-waiti", "padsize=" + std::to_string(512 - extents) + "s", "-data", "-"}));
    writtenBytes = 512 * 2048;
  } else {
    ASSERT_EQ(tail.size(), 2u) << ::testing::PrintToString(tail);
    EXPECT_EQ(tail[0], "-data");
    EXPECT_NE(tail[1].find("image"), std::string::npos) << tail[1];
    Lines kbytes = result.hintsStartingWith("KByte ");
    ASSERT_FALSE(kbytes.empty());
    writtenBytes = std::stoll(kbytes.back().substr(6)) * 1024;
  }

  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(
      sessions[0], fields,
      std::regex(R"(\d{8} \d\d:\d\d:\d\d \S+ +\d\d:\d\d:\d\d \d\d:\d\d:\d\d (\d+) S OK\t.*)")))
      << sessions[0];
  EXPECT_EQ(std::stoll(fields[1]), writtenBytes) << sessions[0];
  server.expectWriterFreeAndNoChild();
}

INSTANTIATE_TEST_SUITE_P(Modes, DataBurn,
                         ::testing::Values(Mode{"FromImageFile", "imageOnTheFly = off\n"},
                                           Mode{"OnTheFly", "imageOnTheFly = on\n"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace
}  // namespace vel::test
