// Velclient burning through the real Velserver onto the drive emulator:
// a folder with non-ASCII and blank-containing names, an audio CD of a
// WAV, an MP3, an Ogg and a FLAC file, an ISO image, and the failures a
// user meets (a write fault, no medium before the reservation ends,
// Ctrl-C while waiting for a medium). The written discs in the emulator's
// output are read back and compared with what was sent. Each test skips
// when the server answers "unknown command" to burnSession (a server
// built without its burning engine).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Sha256.h"

namespace vel::test {
namespace {

// The tool's output goes to files in the test's own folder, so a failed step can show tool.err in
// its message.
int run(const std::vector<std::string>& words, const TempDir& dir) {
  return runProgram(words, {}, dir / "tool.out", dir / "tool.err", 60000);
}

std::string digestOf(const std::string& data) {
  client::Sha256 digest;
  digest.update(data.data(), data.size());
  return digest.hexDigest();
}

// The sample data of a WAV file (behind its 44-byte header).
std::string samplesOf(const std::string& wav) { return wav.size() > 44 ? wav.substr(44) : ""; }

// googletest builds a new fixture for each test, so each has its own server, emulated drives and
// work folder, and disc(1) is the first disc that this test wrote.
class ClientBurn : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests need not ask again
  // whether the server is up.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.log(); }

  DemoServer server_;
  TempDir work_;
};

// The names cover what could break on the way through client, protocol, image maker and disc:
// blanks, an ampersand, a percent sign, and UTF-8 letters of two and three bytes. The disc is
// unpacked and compared with the source tree, not just judged by the success message.
TEST_F(ClientBurn, AFolderOfAwkwardNamesIsOnTheDiscAsSent) {
  std::string folder = work_ / "Urlaub 2024";
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/K\xc3\xb6ln & Z\xc3\xbcrich").c_str(), 0755);
  writeFile(folder + "/K\xc3\xb6ln & Z\xc3\xbcrich/Dom 01.txt", "the cathedral\n");
  writeFile(folder + "/100% \xe2\x82\xac.txt", std::string(70000, 'x'));
  writeFile(folder + "/\xe4\xb8\xad\xe6\x96\x87", "chinese name");

  ClientResult r =
      server_.client({"burn", "--verify", "--receipt", work_ / "receipt.txt", folder});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.log();
  EXPECT_NE(r.out.find("burn done: cdrecord success"), std::string::npos) << r.out;

  std::string extracted = work_ / "extracted";
  // xorriso refuses to write into the local file system unless -osirrox is on, so that option has
  // to come before -extract.
  ASSERT_EQ(run({"/usr/bin/xorriso", "-osirrox", "on", "-indev", server_.disc(1) + "/disc.iso",
                 "-extract", "/", extracted},
                work_),
            0)
      << readFile(work_ / "tool.err");
  std::map<std::string, std::string> onDisc = treeOf(extracted);
  for (const auto& [path, content] : treeOf(folder)) {
    // The entry is looked up with count first, because operator[] would add an empty one for a
    // missing path and falsify the size compared below.
    ASSERT_TRUE(onDisc.count("/Urlaub 2024" + path)) << path;
    EXPECT_EQ(onDisc["/Urlaub 2024" + path], content) << path;
  }
  // The one entry more is the folder "Urlaub 2024" itself, which the tree of its contents does not
  // list. An equal count shows that nothing else got onto the disc.
  EXPECT_EQ(onDisc.size(), treeOf(folder).size() + 1);

  std::string receipt = readFile(work_ / "receipt.txt");
  EXPECT_NE(receipt.find("result: OK cdrecord success"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("verify: Verify finished: 0 errors"), std::string::npos) << receipt;
  // A receipt line holds the SHA-256 digest, the size in bytes and the path, with two blanks
  // between them; "the cathedral" and its newline make 14 bytes.
  EXPECT_NE(receipt.find(digestOf("the cathedral\n") + "  14  Urlaub 2024/K\xc3\xb6ln & Z\xc3\xbcrich/Dom 01.txt"),
            std::string::npos)
      << receipt;
  EXPECT_NE(receipt.find("  HINT cdrecord started"), std::string::npos) << receipt;
}

TEST_F(ClientBurn, AFolderOnADvdPlusRw) {
  mkdir((work_ / "docs").c_str(), 0755);
  writeFile(work_ / "docs/r\xc3\xa9sum\xc3\xa9 final.txt", std::string(100000, 'd'));
  // The medium is put in before the client starts, so the burn does not have to stop and ask for
  // one.
  ASSERT_EQ(server_.velemu({"insert", "0", "dvd+rw"}), 0);
  ClientResult r = server_.client({"burn", "--dvd", "--verify", work_ / "docs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.log();
  std::string extracted = work_ / "extracted";
  ASSERT_EQ(run({"/usr/bin/xorriso", "-osirrox", "on", "-indev", server_.disc(1) + "/disc.iso",
                 "-extract", "/", extracted},
                work_),
            0)
      << readFile(work_ / "tool.err");
  EXPECT_EQ(readFile(extracted + "/docs/r\xc3\xa9sum\xc3\xa9 final.txt"), std::string(100000, 'd'));
}

// --medium: a DVD-RW written and blanked again; a file too large for the
// chosen medium is refused before anything is sent.
TEST_F(ClientBurn, ADvdMinusRwWrittenAndBlankedAndSizesCheckedPerMedium) {
  mkdir((work_ / "notes").c_str(), 0755);
  writeFile(work_ / "notes/a.txt", "on a DVD-RW\n");
  ASSERT_EQ(server_.velemu({"insert", "0", "dvd-rw"}), 0);
  ClientResult r = server_.client({"burn", "--medium", "dvd-rw", work_ / "notes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.log();
  // Blanking works on the disc just written, so the drive is closed again before the command is
  // sent.
  ASSERT_EQ(server_.velemu({"close", "0"}), 0);
  r = server_.client({"blank", "--medium", "dvd-rw", "all"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.log();
  EXPECT_NE(r.out.find("blank done: cdrecord success"), std::string::npos) << r.out;

  // Each size is just over a limit. For the CD it is 2^32 + 1 bytes, which a 32-bit file size
  // cannot hold; for the DVD+RW it is 4700372993, one byte more than 2295104 blocks of 2048 bytes.
  const struct {
    const char* medium;
    const char* refusal;
  } cases[] = {
      {"cd", "a file of 4294967297 bytes (4 GB or more) needs a DVD or BD medium: nothing was sent"},
      {"dvd+rw", "too big for a DVD+RW (4.4 GB): nothing was sent"},
  };
  for (const auto& c : cases) {
    std::string big = work_ / (std::string("big-") + c.medium);
    std::filesystem::create_directories(big);
    writeFile(big + "/x", "");
    // truncate gives the file its full length without writing data, so the test needs no gigabytes
    // of disk on a file system with sparse files. The medium is compared as a std::string, since
    // == on two char pointers would compare addresses.
    ASSERT_EQ(truncate((big + "/x").c_str(), c.medium == std::string("cd") ? (1LL << 32) + 1 : 4700372993LL), 0);
    r = server_.client({"burn", "--medium", c.medium, big});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
  }
}

// One second of sound is encoded in four ways and burned as four tracks. The lossless formats must
// come back byte for byte; for the lossy ones just the length can be compared.
TEST_F(ClientBurn, AnAudioCdOfWavMp3OggAndFlac) {
  std::string wav = work_ / "one tone.wav";
  ASSERT_EQ(run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1",
                 "sine", "440"},
                work_),
            0);
  ASSERT_EQ(run({"/usr/bin/lame", "--quiet", wav, work_ / "two.mp3"}, work_), 0);
  ASSERT_EQ(run({"/usr/bin/oggenc", "--quiet", wav, "-o", work_ / "three.ogg"}, work_), 0);
  // sox chooses the FLAC format from the file name's ending.
  ASSERT_EQ(run({"/usr/bin/sox", wav, work_ / "four.flac"}, work_), 0);

  ClientResult r = server_.client(
      {"audio", wav, work_ / "two.mp3", work_ / "three.ogg", work_ / "four.flac"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.log();
  // The / binds tighter than the +, so the path is built first and then joined to the text.
  EXPECT_NE(r.out.find("converting " + work_ / "four.flac"), std::string::npos) << r.out;

  std::string original = samplesOf(readFile(wav));
  // 44100 samples x 2 channels x 2 bytes x 1 second = 176400 bytes, which is exactly 75 audio
  // sectors of 2352, so the exact tracks need no padding. The check also rules out an empty
  // original, since samplesOf returns "" for a file without samples and two empty texts would
  // compare equal.
  ASSERT_EQ(original.size(), 176400u);
  // WAV and FLAC are exact; MP3 and Ogg within one decoder frame.
  EXPECT_EQ(samplesOf(readFile(server_.disc(1) + "/track01.wav")), original);
  // An MP3 frame is 1152 samples of 4 bytes, 4608 in all, and filling up the last sector can add
  // up to 2352 more. The Ogg bound below is built the same way from 8192.
  EXPECT_NEAR(samplesOf(readFile(server_.disc(1) + "/track02.wav")).size(), 176400.0, 4608 + 2352);
  EXPECT_NEAR(samplesOf(readFile(server_.disc(1) + "/track03.wav")).size(), 176400.0, 8192 + 2352);
  EXPECT_EQ(samplesOf(readFile(server_.disc(1) + "/track04.wav")), original);
  // Four files must give four tracks and not one more.
  EXPECT_FALSE(fileExists(server_.disc(1) + "/track05.wav"));
}

TEST_F(ClientBurn, AnIsoImageIsWrittenAsItIs) {
  mkdir((work_ / "content").c_str(), 0755);
  writeFile(work_ / "content/readme.txt", "an image made elsewhere\n");
  std::string image = work_ / "my image.iso";
  ASSERT_EQ(run({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, work_ / "content"}, work_),
            0);
  ClientResult r = server_.client({"iso", image});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.log();
  std::string sent = readFile(image);
  std::string written = readFile(server_.disc(1) + "/disc.iso");
  // The disc may be longer than the image but not shorter. What follows the image has to be zero
  // bytes; when nothing follows, the search below also finds npos.
  ASSERT_GE(written.size(), sent.size());
  EXPECT_EQ(written.substr(0, sent.size()), sent);
  EXPECT_EQ(written.find_first_not_of('\0', sent.size()), std::string::npos);
}

TEST_F(ClientBurn, ACopyOfTheReadersCdAndABlankedCdRw) {
  mkdir((work_ / "master").c_str(), 0755);
  writeFile(work_ / "master/song list.txt", "one\ntwo\n");
  std::string image = work_ / "master.iso";
  ASSERT_EQ(run({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, work_ / "master"}, work_), 0);
  // The server asks for the master and waits for it in the reader, then
  // waits for a blank in the writer: the master goes in first, then the
  // blank.
  ASSERT_EQ(server_.velemu({"eject", "0"}), 0);
  // The client runs in the background, because the test must change the media while the command is
  // still going on.
  pid_t client = server_.startClient({"copy"});
  ASSERT_TRUE(waitUntil(
      [&] {
        return server_.clientOut().find("Please insert the master CD into the CD-ROM drive No. 1!") !=
               std::string::npos;
      },
      60000))
      << server_.clientOut() << server_.clientErr();
  ASSERT_EQ(server_.velemu({"insert", "1", "iso", image}), 0);
  // The blank goes in after the client has asked for it, so the waiting itself is tested and not
  // skipped by a medium that is already there.
  ASSERT_TRUE(
      waitUntil([&] { return server_.clientOut().find("insert a medium") != std::string::npos; }, 60000))
      << server_.clientOut() << server_.clientErr();
  ASSERT_EQ(server_.velemu({"insert", "0", "cd-r"}), 0);
  ASSERT_EQ(waitForProgram(client, 120000), 0) << server_.clientOut() << server_.clientErr();
  EXPECT_NE(server_.clientOut().find("copy done: cdrecord success"), std::string::npos)
      << server_.clientOut();
  std::string written = readFile(server_.disc(1) + "/disc.iso");
  std::string master = readFile(image);
  ASSERT_GE(written.size(), master.size());
  EXPECT_EQ(written.substr(0, master.size()), master);

  // A written CD-RW (autoload off, so the disc stays in the drive) is
  // blank again after "blank all".
  ASSERT_EQ(server_.velemu({"autoload", "0", "off"}), 0);
  ASSERT_EQ(server_.velemu({"insert", "0", "cd-rw"}), 0);
  ClientResult burn = server_.client({"burn", work_ / "master"});
  ASSERT_EQ(burn.status, 0) << burn.err;
  ASSERT_EQ(server_.velemu({"close", "0"}), 0);
  ASSERT_EQ(server_.velemu({"show", "0"}), 0);
  // This makes sure the disc is no longer blank; otherwise the blanking below would prove nothing.
  EXPECT_EQ(readFile(server_.dir() / "velemu.out").find("blank"), std::string::npos);
  ClientResult blank = server_.client({"blank", "all"});
  EXPECT_EQ(blank.status, 0) << blank.out << blank.err << server_.log();
  EXPECT_NE(blank.out.find("blank done: cdrecord success"), std::string::npos) << blank.out;
  ASSERT_EQ(server_.velemu({"list"}), 0);
  EXPECT_NE(readFile(server_.dir() / "velemu.out").find("CD-RW, 359849 blocks, blank"),
            std::string::npos)
      << readFile(server_.dir() / "velemu.out");
}

// The client has to pass on the server's own words: the text it prints after its prefix must be
// found in the server's log.
TEST_F(ClientBurn, AWriteFaultGivesTheServersTextAndStatusOne) {
  writeFile(work_ / "file", std::string(3 << 20, 'w'));
  ASSERT_EQ(server_.velemu({"fault", "0", "writefail=1"}), 0);
  ClientResult r = server_.client({"burn", work_ / "file"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t at = r.err.find("Velclient: burn failed: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // 24 is the length of "Velclient: burn failed: ", so the text runs from behind that prefix to
  // the end of its line.
  std::string text = r.err.substr(at + 24, r.err.find('\n', at) - at - 24);
  // An empty text would be found in any log, so it is ruled out before the search.
  EXPECT_FALSE(text.empty());
  EXPECT_NE(server_.log().find(text), std::string::npos) << text;
}

TEST_F(ClientBurn, CtrlCWhileWaitingForAMediumCancelsAndFreesTheWriter) {
  writeFile(work_ / "file", "data");
  ASSERT_EQ(server_.velemu({"eject", "0"}), 0);
  pid_t client = server_.startClient({"burn", work_ / "file"});
  // The signal is sent after the prompt has appeared; sent earlier, it could reach the client
  // before it waits for a medium, and another path would be tested.
  ASSERT_TRUE(waitUntil([&] { return server_.clientOut().find("insert a medium") != std::string::npos; },
                        60000))
      << server_.clientOut() << server_.clientErr();
  kill(client, SIGINT);
  // Ended by Ctrl-C: 130, as a shell reports an interrupt, not 1.
  EXPECT_EQ(waitForProgram(client, 30000), 130);
  EXPECT_NE(server_.clientErr().find("Velclient: burn cancelled: reservation cancelled"), std::string::npos)
      << server_.clientOut() << server_.clientErr();

  // The writer is free again: the next burn goes through.
  ASSERT_EQ(server_.velemu({"insert", "0", "cd-r"}), 0);
  ClientResult again = server_.client({"burn", work_ / "file"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// With the writer empty, the first burn holds the reservation while it waits for a medium, so the
// second has to queue behind it. The names "first" and "second" keep the output of the two clients
// apart.
TEST_F(ClientBurn, CtrlCWhileWaitingInTheQueueCancelsOnlyThatBurn) {
  writeFile(work_ / "file", "data");
  ASSERT_EQ(server_.velemu({"eject", "0"}), 0);
  pid_t first = server_.startClient({"burn", work_ / "file"}, true, "first");
  ASSERT_TRUE(waitUntil([&] { return server_.clientOut("first").find("insert a medium") != std::string::npos; },
                        60000))
      << server_.clientOut("first") << server_.clientErr("first");
  pid_t second = server_.startClient({"burn", work_ / "file"}, true, "second");
  // The rank shows that the second client is really in the queue, so the interrupt hits that wait
  // and not the one for a medium.
  ASSERT_TRUE(waitUntil(
      [&] { return server_.clientOut("second").find("burn: waiting in the queue (rank 1)") != std::string::npos; },
      60000))
      << server_.clientOut("second") << server_.clientErr("second");
  kill(second, SIGINT);
  EXPECT_EQ(waitForProgram(second, 30000), 130);
  EXPECT_NE(server_.clientErr("second").find("Velclient: burn cancelled: waiting for writer cancelled"),
            std::string::npos)
      << server_.clientErr("second");
  // The first burn goes on once a medium is there.
  ASSERT_EQ(server_.velemu({"insert", "0", "cd-r"}), 0);
  EXPECT_EQ(waitForProgram(first, 120000), 0) << server_.clientOut("first") << server_.clientErr("first");
}

// This test stands outside the fixture because it needs a server of its own, started with a
// reservation of 3 seconds. No medium is ever inserted, and the timeout ends with status 1 as a
// failure, unlike the 130 of a cancelled burn.
TEST(ClientBurnTimeout, NoMediumBeforeTheReservationEnds) {
  DemoServer server("", {{"VEL_RESERVATION_SECONDS", "3"}});
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir work;
  writeFile(work / "file", "data");
  ASSERT_EQ(server.velemu({"eject", "0"}), 0);
  ClientResult r = server.client({"burn", work / "file"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Velclient: burn failed: reservation timeout"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vel::test
