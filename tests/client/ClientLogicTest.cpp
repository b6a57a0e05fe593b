// The client's decisions from tables: what its command line means (and
// which lines are usage errors), which option commands a burn sends, and
// what a burn's server lines turn into on the screen.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BurnCommands.h"
#include "BurnProgress.h"
#include "ClientError.h"
#include "CommandLine.h"
#include "Media.h"
#include "MediumCapacity.h"

namespace vel::client {
namespace {

// Builds a writable argv out of `words`. The vector is taken by value because `data()` must point
// at characters this function owns; they live only until the return, so nothing in the result may
// point into them. No null pointer ends the array, so the parser has to go by the count.
ClientOptions parsed(std::vector<std::string> words) {
  // The program name fills argv[0]. It has to go in before the pointers are collected, since an
  // insert can move the strings and leave earlier pointers dangling.
  words.insert(words.begin(), "Velclient");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Folds the three possible outcomes into one string, so that a table row needs a single
// comparison: the first line of the message for a usage error, "status N" for a ClientError with
// another exit status, and "no error" when the line parses.
std::string usageErrorOf(const std::vector<std::string>& words) {
  try {
    parsed(words);
  } catch (const ClientError& e) {
    if (e.status() != kExitUsage) return "status " + std::to_string(e.status());
    std::string text = e.what();
    // With no newline in the message `find` gives npos, and `substr` then returns the whole text.
    return text.substr(0, text.find('\n'));
  }
  return "no error";
}

TEST(ClientLogic, UsageErrors) {
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{}, "no command given"},
      {{"fly"}, "unknown command \"fly\""},
      {{"burn"}, "burn needs a PATH"},
      {{"burn", "--copies", "0", "x"}, "--copies needs a number from 1 to 99, not \"0\""},
      {{"burn", "--speed", "4x", "x"}, "--speed needs a number from 1 to 50, not \"4x\""},
      {{"burn", "--volid"}, "--volid needs a value"},
      {{"audio", "--multi", "a.wav"}, "--multi does not apply to audio"},
      {{"burn", "--bogus", "x"}, "unknown option --bogus"},
      {{"iso", "a.iso", "b.iso"}, "wrong number of arguments for iso"},
      {{"blank", "quick"}, "blank takes fast, all or session, not \"quick\""},
      {{"upload", "x"}, "upload needs --session NAME"},
      {{"-P", "70000", "status"}, "-P needs a number from 1 to 65535, not \"70000\""},
      {{"-x", "status"}, "unknown option -x"},
      {{"burn", "--medium", "dvd-ram", "x"}, "--medium takes cd|dvd+rw|dvd+r|dvd-r|dvd-rw|bd-r|bd-re, not \"dvd-ram\""},
      {{"burn", "--medium", "bd-r", "--dvd", "x"}, "--medium bd-r and --dvd: choose one medium"},
      {{"blank", "--medium", "bd-re", "session"}, "blank --medium bd-re takes fast or all"},
      {{"iso", "--dvd+r", "a.iso"}, "--dvd+r does not apply to iso"},
      {{"audio", "--medium", "bd-r", "a.wav"}, "--medium does not apply to audio"},
  };
  // The words are joined again only to label a failure, as several rows differ in just one option.
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(usageErrorOf(c.words), c.error) << line;
  }
}

TEST(ClientLogic, CommandLineFields) {
  ClientOptions o = parsed({"-H", "cdserver", "-P", "2000", "-u", "anna", "-p", "secret", "-v",
                            "burn", "--multi", "--copies", "3", "--dvd+r", "--volid", "Fotos",
                            "a", "--", "--b"});
  EXPECT_EQ(o.host, "cdserver");
  EXPECT_EQ(o.port, 2000);
  EXPECT_EQ(o.user, "anna");
  EXPECT_EQ(o.password, "secret");
  EXPECT_EQ(o.verbosity, Verbosity::kVerbose);
  EXPECT_EQ(o.command, "burn");
  EXPECT_TRUE(o.multi);
  EXPECT_EQ(o.copies, 3);
  EXPECT_EQ(o.medium, Medium::kDVDPlusR);
  EXPECT_EQ(o.volumeId, "Fotos");
  // The "--" ends the options and is itself dropped, so "--b" arrives as a plain argument instead
  // of failing as an unknown option.
  EXPECT_EQ(o.arguments, (std::vector<std::string>{"a", "--b"}));

  // The environment belongs to the whole process, so the variable is removed again below, or later
  // tests in this binary would see the password. The two checks between show that it fills in for
  // a missing -p and that a given -p wins over it.
  setenv("VELCLIENT_PASSWORD", "fromEnvironment", 1);
  EXPECT_EQ(parsed({"-u", "anna", "status"}).password, "fromEnvironment");
  EXPECT_EQ(parsed({"-u", "anna", "-p", "given", "status"}).password, "given");
  unsetenv("VELCLIENT_PASSWORD");
}

// The rows fix both the commands and their order. --multi drops setCloseCD; a data burn gets
// Joliet and Rock Ridge together unless a file system option is named, which then replaces both;
// audio and image burns get neither; and a CD, even when asked for by name, sends no setMedium.
TEST(ClientLogic, OptionCommandsOfABurn) {
  // Stands in for the encoder that the caller hands in. It works character by character, so the
  // percent sign of its own "%20" is not escaped again within one pass. The volume name "My Disc"
  // is expected after two passes: "My%20Disc" first, then "My%2520Disc". The boot path holds
  // neither a space nor a percent sign and stays as it is.
  auto encode = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("%20") : c == '%' ? std::string("%25") : std::string(1, c);
    return out;
  };
  const struct {
    std::vector<std::string> words;
    const char* kind;
    std::vector<std::string> commands;
  } cases[] = {
      {{"burn", "x"}, "data", {"setCloseCD", "setJoliet", "setRockRidge"}},
      {{"burn", "--multi", "--rock-ridge", "x"}, "data", {"setRockRidge"}},
      {{"burn", "--hfs", "--volid", "My Disc", "--boot", "boot/img", "x"},
       "data",
       {"setCloseCD", "setHFS", "setVolumeID My%2520Disc", "setBootImage boot/img"}},
      {{"burn", "--speed", "8", "--copies", "2", "--verify", "--dummy", "--blank-toc", "--dvd",
        "x"},
       "data",
       {"setCloseCD", "setJoliet", "setRockRidge", "setSpeed 8", "setCopies 2", "setVerify",
        "setLaserOff", "setBlankTOC", "setMedium DVD+RW"}},
      {{"audio", "--dao", "a.wav"}, "audio", {"setCloseCD", "setDAO"}},
      {{"iso", "--dvd", "a.iso"}, "image", {"setCloseCD", "setMedium DVD+RW"}},
      {{"burn", "--dvd+r", "x"}, "data", {"setCloseCD", "setJoliet", "setRockRidge", "setMedium DVD+R"}},
      {{"burn", "--medium", "CD", "x"}, "data", {"setCloseCD", "setJoliet", "setRockRidge"}},
      {{"burn", "--medium", "dvd-r", "x"}, "data", {"setCloseCD", "setJoliet", "setRockRidge", "setMedium DVD-R"}},
      {{"burn", "--multi", "--medium", "dvd-rw", "--rock-ridge", "x"}, "data", {"setRockRidge", "setMedium DVD-RW"}},
      {{"burn", "--medium", "bd-r", "x"}, "data", {"setCloseCD", "setJoliet", "setRockRidge", "setMedium BD-R"}},
      {{"iso", "--medium", "bd-re", "a.iso"}, "image", {"setCloseCD", "setMedium BD-RE"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(optionCommands(parsed(c.words), c.kind, encode), c.commands) << c.words[1];
  }
}

// The size check before an upload, from the one media table: the disc
// against the largest disc of the kind (dual layer where there is one),
// and on a CD no file of 4 GiB or more.
TEST(ClientLogic, SizeCheckPerMedium) {
  // The 64-bit type matters: 7 * kGiB is 7516192768, which does not fit in 32 bits.
  const uint64_t kGiB = uint64_t{1} << 30;
  // The CD and DVD+RW rows sit on both sides of the limit: 737280000 bytes is 360000 sectors of
  // 2048 and fits, one byte more is refused. A DVD+R of 7 GiB passes only because its dual layer
  // size counts, while a DVD-RW is already refused at 5 GiB.
  const struct {
    Medium medium;
    uint64_t bytes;
    const char* refusal;  // part of the error, or "" when it fits
  } discs[] = {
      {Medium::kCD, 737280000, ""},
      {Medium::kCD, 737280001, "too big for a CD of 80 minutes"},
      {Medium::kDVDPlusRW, 4700372992, ""},
      {Medium::kDVDPlusRW, 4700372993, "too big for a DVD+RW (4.4 GB)"},
      {Medium::kDVDPlusR, 7 * kGiB, ""},
      {Medium::kDVDMinusR, 8547991553, "too big for a DVD-R (dual layer) (8.0 GB)"},
      {Medium::kDVDMinusRW, 5 * kGiB, "too big for a DVD-RW"},
      {Medium::kBDR, 45 * kGiB, ""},
      {Medium::kBDRE, 50050629633, "too big for a BD-RE (dual layer) (46.6 GB)"},
  };
  for (const auto& c : discs) {
    ClientOptions options;
    options.command = "burn";
    options.medium = c.medium;
    // Stays empty when `checkFits` returns without throwing, which is how a disc that fits is
    // recognised.
    std::string error;
    try {
      checkFits(options, c.bytes);
    } catch (const ClientError& e) {
      error = e.what();
    }
    SCOPED_TRACE(mediumRow(c.medium).name);
    // Fitting rows need their own check: searching for an empty part succeeds in any text, so the
    // search below would accept an unexpected refusal.
    if (*c.refusal == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }
  // 4294967295 bytes is the largest file a CD takes and 4294967296 the first refused. The
  // oversized file comes second in its list, so looking at the first size alone would not do.
  EXPECT_EQ(largeFileProblem(Medium::kCD, {4 * kGiB - 1, 100}), "");
  EXPECT_EQ(largeFileProblem(Medium::kCD, {100, 4 * kGiB}),
            "a file of 4294967296 bytes (4 GB or more) needs a DVD or BD medium");
  EXPECT_EQ(largeFileProblem(Medium::kBDR, {5 * kGiB}), "");
}

// Feeds lines and records the stage text after each stage change.
std::vector<std::string> stagesOf(BurnProgress& progress, const std::vector<std::string>& lines) {
  std::vector<std::string> stages;
  for (const std::string& line : lines) {
    // Every line goes through `take`, whatever kind it returns, because `progress` gathers state
    // from all of them. It is the caller's object, so a later call carries on where this one
    // stopped.
    if (progress.take(line) == BurnProgress::Kind::kStage) stages.push_back(progress.stageText());
  }
  return stages;
}

TEST(ClientLogic, BurnStagesFromTheServersLines) {
  BurnProgress progress;
  EXPECT_TRUE(progress.cancellable());
  // Sixteen lines give nine stages: the INFO line, the tools' own output and the hints with
  // percentages, sizes or track figures change no stage.
  std::vector<std::string> stages = stagesOf(
      progress, {"HINT rank 2", "HINT rank 1", "INFO Please insert a CD-R(W)!",
                 "HINT writer reserved", "HINT CD detected", "HINT making image",
                 "HINT percentDone 45.670000", "MKISOFS 45.67% done, estimate finish",
                 "HINT KByte 24690", "HINT image ready", "HINT cdrecord started",
                 "HINT capacity 719698 719698 577500",
                 "CDRECORD Track 01:   12 of  300 MB written (fifo  98%) [buf  99%]   4.0x.",
                 "HINT Track 01: 12 of 300", "HINT fixating", "HINT CD was closed"});
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "waiting in the queue (rank 2)", "waiting in the queue (rank 1)",
                        "writer reserved, insert a medium", "medium detected", "making the image",
                        "image ready", "writing", "fixating", "disc closed"}));
  EXPECT_FALSE(progress.cancellable());
  // Lines that change no stage are kept as well, so the count is that of all lines fed in.
  EXPECT_EQ(progress.lines().size(), 16u);
}

TEST(ClientLogic, BurnFiguresOnTheUpdatingLine) {
  // With a number of copies the texts carry a "copy N of 3" prefix, which the default-made object
  // in the test above does not show.
  BurnProgress progress(3);
  stagesOf(progress, {"HINT writer reserved"});
  EXPECT_TRUE(progress.cancellable());
  EXPECT_EQ(progress.statusText(), "copy 1 of 3: writer reserved, insert a medium");
  stagesOf(progress, {"HINT CD detected", "HINT making image", "HINT percentDone 45.670000"});
  // The percentage is rounded, not cut off: 45.67 shows as 46.
  EXPECT_EQ(progress.statusText(), "copy 1 of 3: making the image: 46%");
  EXPECT_EQ(progress.take("HINT percentDone 50.000000"), BurnProgress::Kind::kFigures);
  EXPECT_EQ(progress.take("CDRECORD Track 01:   12 of  300 MB written (fifo  98%) [buf  99%]"),
            BurnProgress::Kind::kTool);
  stagesOf(progress, {"HINT cdrecord started",
                      "CDRECORD Track 01:  120 of  300 MB written (fifo  97%) [buf  99%]",
                      "HINT Track 01: 120 of 300"});
  // The line joins two sources: the megabytes come from the HINT line (120 of 300 is 40%), the
  // fifo level from the latest CDRECORD line, where 97 has replaced the earlier 98.
  EXPECT_EQ(progress.statusText(), "copy 1 of 3: writing: 120 of 300 MB (40%), fifo 97%");
  // A second "writer reserved" is what moves the count on to copy 2; the first one left it at copy
  // 1.
  stagesOf(progress, {"HINT writer reserved"});
  EXPECT_EQ(progress.stageText(), "copy 2 of 3: writer reserved, insert a medium");
  // The bare number from Velverify is not taken as the result, only the closing sentence, without
  // its program prefix. The percentage now belongs to the verifying stage and may come without
  // decimals.
  stagesOf(progress, {"HINT verifying", "Velverify 150", "HINT percentDone 50",
                      "Velverify Verify finished: 0 errors"});
  EXPECT_EQ(progress.statusText(), "copy 2 of 3: verifying: 50%");
  EXPECT_EQ(progress.verifyResult(), "Verify finished: 0 errors");
  // A total of 0 leaves no percentage to work out, yet the line must still count as figures.
  EXPECT_EQ(progress.take("HINT Track 01: 5 of 0"), BurnProgress::Kind::kFigures);
  // A hint the client does not know is reported as kOther, so a new server message neither fails
  // nor passes for a stage.
  EXPECT_EQ(progress.take("HINT something new"), BurnProgress::Kind::kOther);
}

}  // namespace
}  // namespace vel::client
