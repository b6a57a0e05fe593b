// CD burns end to end on the emulated writer: file system extensions and a
// boot image, copies with the emulator's autoload, multi-session discs (a
// second session importing the first; a disc too full for another one),
// the client's checks and switches (warn if not empty, blank TOC, laser
// off), offline burning, a client that goes away mid-burn, the writer's
// failures. Every disc is read back with isoinfo; afterwards the writer is
// free and no child is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "burn/BurnServer.h"
#include "burn/ToolGate.h"

namespace vel::test {
namespace {

// The second file is 70004 bytes long: 34 full sectors of 2048 bytes and 372 bytes more. Its
// "tail" therefore lies in a partly filled last sector, where a cut or padded file would differ.
const Tree kSmallTree = {{"hello.txt", "hello\n"}, {"dir/data.bin", std::string(70000, '\x01') + "tail"}};

// Asks the emulator again at each call, so the text is the state of drive 0 at that moment. A test
// that wants to compare states has to keep the earlier text itself.
std::string show(BurnServer& server) { return server.emulator({"show", "0"}).output; }

// A server whose writer holds a blank medium of `medium`.
class CDBurnTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test talks to a server that did
  // not come up.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.log(); }

  // Uploads first and then sends the options one by one in the given order, each of which has to
  // be answered with a bare "OK ". The checks are not fatal: after a refused option the caller
  // still gets the client, with its session not yet burnt.
  std::unique_ptr<BurnClient> uploaded(const Tree& tree, const std::vector<std::string>& options = {}) {
    auto client = server_.client();
    EXPECT_EQ(client->upload(tree), "");
    for (const std::string& option : options) EXPECT_EQ(client->last(option), "OK ") << option;
    return client;
  }

  // The client is a temporary that lives until the end of the return statement, so it stays
  // connected until the burn's result is complete. `arguments` goes to the burn command, as
  // "multi" does for a disc that stays open for more sessions.
  BurnResult burn(const Tree& tree, const std::vector<std::string>& options = {}, const std::string& arguments = "") {
    return uploaded(tree, options)->burn(arguments);
  }

  // One server serves all burns of a test, so discs, session lines and log entries add up from
  // burn to burn. Tests with several burns count on this or change the medium themselves.
  BurnServer server_;
};

// Burns nearly the same tree with different options and looks for the traces each option leaves in
// the image. The first case also proves the opposite: without options, none of the three texts
// appears.
TEST_F(CDBurnTest, FileSystemExtensionsAndBootImage) {
  // 1474560 bytes are 80 tracks of 2 sides with 18 sectors of 512 bytes. The image needs exactly
  // this size for the descriptor to name a 1.44MB floppy. The replacement below swaps six bytes
  // for six and so keeps the length.
  std::string floppy(1474560, '\0');
  floppy.replace(0, 6, "BOOTME");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> descriptorHas;
    std::vector<std::string> descriptorLacks;
    bool hfs;
  } cases[] = {
      {"plain ISO names", {}, {}, {"Joliet with UCS", "Rock Ridge signatures", "El Torito VD"}, false},
      {"Joliet and Rock Ridge", {"setJoliet", "setRockRidge"}, {"Joliet with UCS", "Rock Ridge signatures"}, {}, false},
      {"HFS", {"setHFS", "setRockRidge"}, {"Rock Ridge signatures"}, {}, true},
      {"boot image", {"setRockRidge", "setBootImage /boot/floppy.img"},
       {"El Torito VD version 1 found", "Boot media 2 (1.44MB Floppy)"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The floppy file is in every case's tree, also where it is not made the boot image. A boot
    // record can thus only come from setBootImage, not from the mere presence of the file.
    Tree tree = kSmallTree;
    tree["boot/floppy.img"] = floppy;
    // The previous case closed its disc, so each case needs a fresh one. The first case merely
    // swaps one blank for another.
    server_.emulate({"eject", "0"});
    server_.emulate({"insert", "0", "cd-r"});
    std::vector<std::string> options = c.options;
    options.push_back("setCloseCD");
    BurnResult result = burn(tree, options);
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    std::string image = server_.mediumImage(0);
    ASSERT_NE(image, "");
    std::string descriptor = IsoReader::descriptor(image);
    for (const std::string& part : c.descriptorHas) EXPECT_NE(descriptor.find(part), std::string::npos) << descriptor;
    for (const std::string& part : c.descriptorLacks) EXPECT_EQ(descriptor.find(part), std::string::npos) << descriptor;
    // An HFS volume has its master directory block at byte 1024, starting with the letters BD.
    // Comparing the result with c.hfs checks both directions: the signature must be there in the
    // HFS case and missing in the other three.
    EXPECT_EQ(readFile(image).substr(1024, 2) == "BD", c.hfs) << "HFS master directory block";
    // Without Rock Ridge the disc has only plain ISO names, so hello.txt is found as HELLO.TXT;1
    // and the tree cannot be compared by its original names. Only the first case takes that
    // branch.
    bool rockRidge = descriptor.find("Rock Ridge signatures") != std::string::npos;
    if (rockRidge) {
      IsoReader::expectTree(image, tree);
    } else {
      EXPECT_EQ(IsoReader::file(image, "/HELLO.TXT;1", ""), "hello\n");
    }
  }
  server_.expectWriterFreeAndNoChild();
}

// The error is the whole answer, without even a "writer reserved" hint. The session is gone
// afterwards, as the refused putFile shows, and no line is added to the session records, unlike a
// burn refused because of its medium.
TEST_F(CDBurnTest, AnEmptySessionIsRefusedBeforeTheWriterIsTaken) {
  auto client = server_.client();
  BurnResult result = client->burn();
  EXPECT_EQ(result.lines, Lines{"ERR empty session"});
  EXPECT_EQ(client->last("putFile a 1 644 1", "a"), "ERR no open session");
  EXPECT_EQ(server_.sessionsLines(), Lines{});
  server_.expectWriterFreeAndNoChild();
}

// Covers two ways out of the session: a name with ../ is refused as soon as it is set, while a
// link with a harmless name is accepted then and refused only when the burn starts.
TEST_F(CDBurnTest, ABootImageOutsideTheSessionIsRefused) {
  TempDir outside;
  // The file exists and has the size of a valid floppy image, so neither a missing target nor a
  // wrong size can explain the refusal.
  writeFile(outside / "secret.img", std::string(1474560, 's'));
  auto client = server_.client();
  ASSERT_EQ(client->upload({{"a.txt", "a"}}), "");
  EXPECT_EQ(client->last("setBootImage ../x.img"), "ERR file name contains /../");
  // A link in the data track (as linkFile makes) that leads out of it.
  std::string track;
  // The track's folder is found through the uploaded file, so the test need not know how the spool
  // is laid out. The link is then put beside that file directly, without the client.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server_.dir() / "spool")) {
    if (entry.path().filename() == "a.txt") track = entry.path().parent_path();
  }
  ASSERT_NE(track, "");
  std::filesystem::create_symlink(outside / "secret.img", track + "/boot.img");
  ASSERT_EQ(client->last("setBootImage boot.img"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "ERR invalid boot image") << ::testing::PrintToString(result.lines);
  EXPECT_NE(show(server_).find("blank"), std::string::npos) << show(server_);
  server_.expectWriterFreeAndNoChild();
}

// A volume ID and a boot image name that look like options reach the
// image maker as the values of their options, nothing more.
TEST_F(CDBurnTest, ClientTextsThatLookLikeOptionsStayValues) {
  Tree tree = kSmallTree;
  // The file really is called "-o" and has floppy size, so it can serve as the boot image. Read as
  // options, -print-size would make the image maker report a size instead of writing an image, and
  // -o would take the next word as the output file.
  tree["-o"] = std::string(1474560, 'b');
  BurnResult result = burn(tree, {"setRockRidge", "setCloseCD", "setVolumeID -print-size", "setBootImage -o"});
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  std::string image = server_.mediumImage(0);
  std::string descriptor = IsoReader::descriptor(image);
  // The line break in the search text makes the volume ID end there, so extra text after it would
  // fail the check.
  EXPECT_NE(descriptor.find("Volume id: -print-size\n"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("El Torito VD version 1 found"), std::string::npos) << descriptor;
  IsoReader::expectTree(image, tree);
  server_.expectWriterFreeAndNoChild();
}

// Every copy goes through the complete sequence, including a new reservation and a newly made
// image. Autoload supplies the next blank, as one disc can take only one closed copy.
TEST_F(CDBurnTest, ThreeCopiesWithAutoload) {
  server_.emulate({"autoload", "0", "on"});
  BurnResult result = burn(kSmallTree, {"setRockRidge", "setCloseCD", "setCopies 3"});
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  Lines round = {"writer reserved", "CD detected", "making image", "msinfo 0 0", "image ready", "cdrecord started",
                 "capacity 719698 719698 *", "fixating", "CD was closed"};
  // The nine hints of a round are repeated three times, and all 27 are compared in order. A
  // missing, additional or misplaced hint in any copy fails the test.
  Lines expected;
  for (int copy = 0; copy < 3; copy++) expected.insert(expected.end(), round.begin(), round.end());
  EXPECT_EQ(result.statusHints(), expected) << ::testing::PrintToString(result.lines);
  std::vector<std::string> discs = server_.writtenDiscs();
  ASSERT_EQ(discs.size(), 3u);
  for (const std::string& disc : discs) IsoReader::expectTree(disc + "/disc.iso", kSmallTree);
  std::string log = server_.log();
  for (int copy = 1; copy <= 3; copy++) {
    EXPECT_NE(log.find("cdrecord success (copy " + std::to_string(copy) + ")"), std::string::npos) << copy;
  }
  EXPECT_EQ(server_.sessionsLines().size(), 3u);
  server_.emulate({"autoload", "0", "off"});
  server_.expectWriterFreeAndNoChild();
}

TEST_F(CDBurnTest, ASecondSessionImportsTheFirst) {
  Tree first = {{"one/first.txt", "first session\n"}};
  Tree second = {{"two/second.txt", "second session\n"}};
  BurnResult result = burn(first, {"setRockRidge"}, "multi");
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  EXPECT_FALSE(result.hasHint("CD was closed")) << ::testing::PrintToString(result.lines);
  // Brings the same disc back for the second burn, where eject and insert would replace it with a
  // blank one.
  server_.emulate({"close", "0"});
  result = burn(second, {"setRockRidge"}, "multi");
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  Lines msinfo = result.hintsStartingWith("msinfo ");
  ASSERT_EQ(msinfo.size(), 1u);
  // A blank disc gives "msinfo 0 0", as in the copies test. Other numbers show that the image was
  // made to follow an existing session.
  EXPECT_NE(msinfo[0], "msinfo 0 0");
  // Only the first number is fixed, the disc's total of 719698 blocks. The second equals it on a
  // blank disc, but is left open here because the first session has used some of the space.
  EXPECT_TRUE(result.hintsStartingWith("capacity 719698 ").size() == 1) << ::testing::PrintToString(result.lines);
  std::string image = server_.mediumImage(0);
  // Both trees are looked for in the same image: the second session's directory has to list its
  // own file and the imported one.
  IsoReader::expectTree(image, first);
  IsoReader::expectTree(image, second);
  EXPECT_NE(show(server_).find("2 session(s)"), std::string::npos) << show(server_);
  server_.expectWriterFreeAndNoChild();
}

// The burn asks for an open disc with "multi", yet it ends with "CD was closed". The capacity is
// reported twice instead of once as in a normal copy, but the client still gets success and only
// one session is recorded.
TEST_F(CDBurnTest, ADiscTooFullForAnotherSessionIsClosed) {
  server_.emulate({"fault", "0", "noroom"});
  BurnResult result = burn(kSmallTree, {"setRockRidge"}, "multi");
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
  EXPECT_EQ(result.hintsStartingWith("capacity ").size(), 2u) << ::testing::PrintToString(result.lines);
  EXPECT_EQ(result.hints.back(), "CD was closed") << ::testing::PrintToString(result.lines);
  IsoReader::expectTree(server_.mediumImage(0), kSmallTree);
  EXPECT_NE(show(server_).find("closed"), std::string::npos) << show(server_);
  EXPECT_EQ(server_.sessionsLines().size(), 1u);
  server_.emulate({"fault", "0", "clear"});
  server_.expectWriterFreeAndNoChild();
}

TEST_F(CDBurnTest, WarnIfNotEmptyRefusesAWrittenDisc) {
  // Written with "multi", the disc could take another session, as the import test shows. The
  // refusal below is therefore due to setWarnIfNotEmpty and not to a closed disc.
  ASSERT_EQ(burn(kSmallTree, {}, "multi").reply, "OK cdrecord success");
  server_.emulate({"close", "0"});
  std::string before = show(server_);
  BurnResult result = burn({{"new.txt", "new"}}, {"setWarnIfNotEmpty"}, "multi");
  EXPECT_EQ(result.reply, "ERR medium is not empty") << ::testing::PrintToString(result.lines);
  EXPECT_FALSE(result.hasHint("cdrecord started"));
  EXPECT_EQ(show(server_), before);
  Lines sessions = server_.sessionsLines();
  ASSERT_EQ(sessions.size(), 2u);
  // The record holds the reply without "ERR " and with underscores for spaces, so "medium is not
  // empty" becomes medium_is_not_empty. The refused burn is the second line, after the one that
  // filled the disc.
  EXPECT_NE(sessions[1].find(" S medium_is_not_empty"), std::string::npos) << sessions[1];
  server_.expectWriterFreeAndNoChild();
}

// Both media give the "blanking TOC" hint and success, so the client cannot tell them apart by
// these. The difference shows only in the number of sessions on the disc.
TEST_F(CDBurnTest, BlankTOCOfACDRWBlanksFirstAndOfACDRIsIgnored) {
  for (const char* medium : {"cd-rw", "cd-r"}) {
    SCOPED_TRACE(medium);
    server_.emulate({"eject", "0"});
    server_.emulate({"insert", "0", medium});
    ASSERT_EQ(burn({{"old.txt", "old"}}, {"setRockRidge"}, "multi").reply, "OK cdrecord success");
    server_.emulate({"close", "0"});
    BurnResult result = burn({{"new.txt", "new"}}, {"setRockRidge", "setBlankTOC"}, "multi");
    ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server_.log();
    EXPECT_TRUE(result.hasHint("blanking TOC")) << ::testing::PrintToString(result.lines);
    std::string image = server_.mediumImage(0);
    EXPECT_EQ(IsoReader::file(image, "/new.txt"), "new");
    // Blank TOC imports nothing of the previous session; on a CD-RW that
    // session is gone, on a CD-R it stays on the disc.
    std::vector<std::string> files = IsoReader::files(image);
    EXPECT_EQ(std::count(files.begin(), files.end(), "/old.txt"), 0) << ::testing::PrintToString(files);
    // The std::string makes this a comparison of texts; two plain char pointers would be compared
    // by address. For cd-rw the next check then demands that "2 session(s)" is missing, for cd-r
    // that it is present.
    bool rewritable = medium == std::string("cd-rw");
    EXPECT_EQ(show(server_).find("2 session(s)") != std::string::npos, !rewritable) << show(server_);
  }
  server_.expectWriterFreeAndNoChild();
}

// cdrecord does run, with -dummy, so "cdrecord started" appears as in a real burn. Only the longer
// reply and the disc, still blank despite setCloseCD, show the difference.
TEST_F(CDBurnTest, LaserOffWritesNothing) {
  BurnResult result = burn(kSmallTree, {"setLaserOff", "setCloseCD"});
  ASSERT_EQ(result.reply, "OK cdrecord success - simulation, nothing written")
      << ::testing::PrintToString(result.lines) << server_.log();
  EXPECT_TRUE(result.hasHint("cdrecord started"));
  EXPECT_NE(show(server_).find("blank"), std::string::npos) << show(server_);
  EXPECT_NE(server_.log().find("-dummy"), std::string::npos);
  server_.expectWriterFreeAndNoChild();
}

// The reply says only that the burn was accepted, so its outcome has to be taken from the server's
// side: the count of successful burns, the session record and the disc.
TEST_F(CDBurnTest, OfflineBurning) {
  struct Case {
    const char* arguments;
    const char* reply;
  } cases[] = {{"offline", "OK burning offline"}, {"--reserveWriterOffline", "OK reserving and burning offline"}};
  int burns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    server_.emulate({"eject", "0"});
    server_.emulate({"insert", "0", "cd-r"});
    auto client = uploaded(kSmallTree, {"setRockRidge", "setCloseCD"});
    BurnResult result = client->burn(c.arguments);
    EXPECT_EQ(result.reply, c.reply) << ::testing::PrintToString(result.lines);
    // The server is shared by both cases, so the count to wait for is cumulative: 1 in the first,
    // 2 in the second. Waiting for 1 again would be satisfied by the first burn.
    ASSERT_TRUE(server_.waitForSuccessfulBurns(++burns)) << server_.log();
    ASSERT_EQ(server_.sessionsLines().size(), static_cast<size_t>(burns));
    EXPECT_NE(server_.sessionsLines().back().find(" S OK"), std::string::npos);
    IsoReader::expectTree(server_.mediumImage(0), kSmallTree);
  }
  server_.expectWriterFreeAndNoChild();
}

// The image maker of the write (not the measuring run before it) waits at
// a gate until the client has gone, so the client provably leaves while
// the writer is still waiting for the image.
TEST(CDBurnClientGone, TheBurnGoesOnWhenTheClientGoesAwayMidBurn) {
  // Created before the server, which is given its path in the environment, and so destroyed after
  // it. It is armed only once the server is up and thus holds no run during start-up.
  ToolGate gate("mkisofs-gate", "genisoimage", "-print-size");
  BurnServer server("", true, {{"VEL_MKISOFS", gate.path()}});
  ASSERT_TRUE(server.ready()) << server.log();
  gate.arm();
  {
    auto client = server.client();
    ASSERT_EQ(client->upload(kSmallTree), "");
    ASSERT_EQ(client->last("setRockRidge"), "OK ");
    ASSERT_EQ(client->last("setCloseCD"), "OK ");
    // Sent raw, because the client has to leave before the final reply and the lines must be read
    // one at a time.
    client->send("burnSession\n");
    // Reads up to the start of cdrecord and stops the test at a line beginning with '<'. An empty
    // line does no harm, since line[0] is then the null character.
    for (std::string line; (line = client->readLine(30000)) != "HINT cdrecord started";) {
      ASSERT_NE(line[0], '<') << line;
    }
    // Waiting inside the block makes sure the image maker is already held when the client goes.
    // The gate opens only after the block, so the image is finished without a client.
    ASSERT_TRUE(gate.waitStarted()) << server.log();
  }
  gate.open();
  ASSERT_TRUE(server.waitForSuccessfulBurns(1)) << server.log();
  Lines sessions = server.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
  IsoReader::expectTree(server.mediumImage(0), kSmallTree);
  EXPECT_TRUE(server.noChildLeft()) << ::testing::PrintToString(server.children());
  server.expectWriterFreeAndNoChild();
}

// A CD burn onto a DVD+RW: cdrecord fails without a sense text and the
// medium's manufacturer index says DVD+RW.
TEST_F(CDBurnTest, ACDBurnOntoADVDPlusRWIsAnInvalidMedium) {
  server_.emulate({"insert", "0", "dvd+rw"});
  BurnResult result = burn(kSmallTree, {"setCloseCD"});
  EXPECT_EQ(result.reply, "ERR Invalid medium!") << ::testing::PrintToString(result.lines);
  Lines sessions = server_.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S Invalid_medium!"), std::string::npos) << sessions[0];
  // The DVD is still blank, so the failed attempt wrote nothing to it.
  EXPECT_NE(show(server_).find("DVD+RW, 2295104 blocks, blank"), std::string::npos) << show(server_);
  server_.expectWriterFreeAndNoChild();
}

// The failure reaches the client as the reply and the session record as write_error. The fault is
// cleared before the final check that the writer is free again.
TEST_F(CDBurnTest, AWriteFailureIsTheReply) {
  server_.emulate({"fault", "0", "writefail=1"});
  BurnResult result = burn({{"big.bin", std::string(3 << 20, 'w')}}, {"setCloseCD"});
  EXPECT_EQ(result.reply, "ERR write error") << ::testing::PrintToString(result.lines);
  Lines sessions = server_.sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S write_error"), std::string::npos) << sessions[0];
  server_.emulate({"fault", "0", "clear"});
  server_.expectWriterFreeAndNoChild();
}

}  // namespace
}  // namespace vel::test
