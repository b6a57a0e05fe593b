// Faults in the middle of a burn, tried against the real Velserver on the
// emulated writer: a tool killed (the writer from the image file and on
// the fly, the image maker on the fly, a decoder before the burn), a tool
// that hangs and is ended by the silence bound (the writer at the medium
// check and during the write, the image maker on the fly), and a client
// that vanishes while queued for the writer, while its reservation waits
// for a medium and while the writer writes. After each the client has the
// error the burn ends with (when it is still there), the statistics line
// tells the outcome, another user's session is untouched, every session's
// info file and the store's figures match the disk, no child, descriptor
// or thread is left, and the writer is free for the next burn. A last
// test reads the status page in a loop while clients reserve the writer
// and vanish.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "burn/BurnServer.h"
#include "burn/ToolGate.h"
#include "core/String.h"
#include "protocol/Accounts.h"
#include "support/ProcessIo.h"

namespace vel::test {
namespace {

const Tree kSmallTree = {{"hello.txt", "hello\n"}, {"dir/data.bin", std::string(70000, 'd')}};
// Large enough that at four times CD speed the write lasts many seconds,
// and the image maker on the fly is still blocked on its pipe when the
// first progress line arrives.
const Tree kLargeTree = {{"large.txt", "large\n"}, {"big.bin", std::string(8 << 20, 'b')}};

// ---- what the spool holds

// Path below a session directory -> file size, for every regular file
// (the info file included).
using Listing = std::map<std::string, long long>;

Listing listFiles(const std::string& directory) {
  Listing files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) {
      files[std::filesystem::relative(it->path(), directory).string()] = static_cast<long long>(it->file_size());
    }
  }
  return files;
}

// The session directories of the spool (the writer's image file beside
// them is no session).
std::vector<std::string> sessionDirectories(const std::string& spool) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(spool, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->is_directory()) found.push_back(it->path().string());
  }
  return found;
}

struct InfoFile {
  int sizeInKBytes = -1;
  int files = -1;
  int tracks = -1;
};

InfoFile readInfo(const std::string& directory) {
  InfoFile info;
  std::string text = readFile(directory + "/Velserver.info");
  sscanf(text.c_str(), "sizeInKBytes=%d\nfiles=%d\ntracks=%d", &info.sizeInKBytes, &info.files, &info.tracks);
  return info;
}

// What the directory holds as the store counts it: files are the
// uploaded files of the data tracks, tracks the track directories and
// track files, the size whole kilobytes of every file.
InfoFile countOnDisk(const std::string& directory) {
  InfoFile counted{0, 0, 0};
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.rfind("track", 0) == 0) counted.tracks++;
  }
  for (const auto& [path, size] : listFiles(directory)) {
    if (path == "Velserver.info") continue;
    if (path.find('/') != std::string::npos) counted.files++;
    counted.sizeInKBytes += static_cast<int>((size + 1023) / 1024);
  }
  return counted;
}

// Every session's info file against its files. Audio tracks are charged
// per decoded block, so their size may run a few kilobytes ahead.
void expectInfoFilesMatchTheDisk(const std::string& spool) {
  for (const std::string& directory : sessionDirectories(spool)) {
    SCOPED_TRACE(directory);
    InfoFile info = readInfo(directory);
    InfoFile disk = countOnDisk(directory);
    EXPECT_EQ(info.files, disk.files);
    EXPECT_EQ(info.tracks, disk.tracks);
    bool audio = false;
    for (const auto& [path, size] : listFiles(directory)) audio = audio || path.find(".wav") != std::string::npos;
    if (audio) {
      EXPECT_GE(info.sizeInKBytes, disk.sizeInKBytes - disk.tracks);
      EXPECT_LE(info.sizeInKBytes, disk.sizeInKBytes + disk.sizeInKBytes / 4 + 1);
    } else {
      EXPECT_EQ(info.sizeInKBytes, disk.sizeInKBytes);
    }
  }
}

// ---- the faults

// The server's running children called `name` (as /proc shows them).
std::vector<pid_t> childrenCalled(const BurnServer& server, const std::string& name) {
  std::vector<pid_t> found;
  for (const ChildProcess& child : childrenOf(server.pid())) {
    if (child.name == name && !child.zombie) found.push_back(child.pid);
  }
  return found;
}

// SIGKILL to the server's child `name`; false when there is none.
bool killChild(const BurnServer& server, const std::string& name) {
  std::vector<pid_t> found = childrenCalled(server, name);
  for (pid_t pid : found) kill(pid, SIGKILL);
  return !found.empty();
}

struct FaultRun;
struct Fault;
void PrintTo(const Fault& fault, std::ostream* out);

struct Fault {
  const char* name;
  const char* config;
  // Added to the server's environment; a value "GATE" stands for the
  // path of the run's image maker gate.
  std::vector<std::pair<std::string, std::string>> environment;
  // Uploads the session and sets up the drive and any other client.
  std::function<void(FaultRun&)> prepare;
  // Sees each line of the burn as it arrives; true once the client has
  // gone (nothing more is read).
  std::function<bool(FaultRun&, const std::string&)> atLine;
  // After the burn's reply (or the client's end): what the server still
  // does for the burn.
  std::function<void(FaultRun&)> finish;
  // The burn's final reply, "" when the client went away.
  const char* reply;
  // The statistics lines the fault leaves, and a part of the last one.
  size_t records;
  const char* record;
  // Clients of the run connected at the same time (each may leave a
  // thread that waits for the next connection).
  int clientsAtOnce = 1;
};

// One fault's run: the server, the image maker's gate (once armed, the
// run that makes the image waits until the gate is opened; the measuring
// run before a write on the fly passes), the client that burns and the
// others.
struct FaultRun {
  ToolGate gate{"mkisofs-gate", "genisoimage", "-print-size"};
  std::unique_ptr<BurnServer> server;
  std::unique_ptr<BurnClient> client;
  std::unique_ptr<BurnClient> holder;
  std::unique_ptr<BurnClient> bystander;
  bool killed = false;
};

std::string makeMp3(const TempDir& dir) {
  std::string wav = dir / "tone.wav";
  std::string mp3 = dir / "tone.mp3";
  EXPECT_EQ(runProgram({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "8", "sine", "440"}).status,
            0);
  EXPECT_EQ(runProgram({"lame", "--quiet", wav, mp3}).status, 0);
  return readFile(mp3);
}

void uploadLarge(FaultRun& run) {
  run.server->emulate({"speed", "0", "4"});
  ASSERT_EQ(run.client->upload(kLargeTree), "");
  ASSERT_EQ(run.client->last("setCloseCD"), "OK ");
}

// Kills the tool once, at the first progress line of the write (more may
// follow from the server's buffer).
bool killAtFirstProgress(FaultRun& run, const std::string& line, const char* tool) {
  if (!run.killed && line.rfind("HINT Track 01: ", 0) == 0) {
    run.killed = true;
    EXPECT_TRUE(killChild(*run.server, tool)) << run.server->log();
  }
  return false;
}

// The bytes a child `name` of the server has written so far (its
// samples, since the decoder runs quiet), the most of any such child.
long long writtenByChild(const BurnServer& server, const std::string& name) {
  long long most = 0;
  for (pid_t pid : childrenCalled(server, name)) most = std::max(most, bytesWrittenBy(pid));
  return most;
}

// The decoder of the first half of an MP3 track is killed; the second
// half then finds no decoder. The burn writes what arrived.
void uploadAndKillTheDecoder(FaultRun& run) {
  TempDir dir;
  std::string mp3 = makeMp3(dir);
  ASSERT_EQ(run.client->putTrack("mp3", mp3.substr(0, mp3.size() / 2)), "OK file stored");
  // The decoder is killed once it has written a sector of samples (on a
  // loaded machine it may not have decoded any yet).
  ASSERT_TRUE(waitUntil([&] { return writtenByChild(*run.server, "mpg123") >= 2352; }, 60000));
  ASSERT_TRUE(waitUntil([&] { return killChild(*run.server, "mpg123"); }, 60000));
  ASSERT_TRUE(waitUntil([&] { return childrenCalled(*run.server, "mpg123").empty(); }, 60000));
  EXPECT_EQ(run.client->putTrack("continue", mp3.substr(mp3.size() / 2)),
            "ERR unexpected end of converter");
  ASSERT_EQ(run.client->last("setCloseCD"), "OK ");
}

// The written audio disc holds one track with the samples decoded before
// the kill (padded to whole sectors): less than the whole, more than none.
void expectThePartWritten(FaultRun& run) {
  run.server->emulate({"eject", "0"});
  std::vector<std::string> discs = run.server->writtenDiscs();
  ASSERT_EQ(discs.size(), 1u);
  std::string track = readFile(discs[0] + "/track01.wav");
  EXPECT_GE(track.size(), 44u + 2352u) << "nothing written";
  EXPECT_LT(track.size(), 44u + 8u * 176400u) << "the whole track written";
  EXPECT_FALSE(fileExists(discs[0] + "/track02.wav"));
}

// Another client holds the writer while it waits for a medium.
void holdTheWriter(FaultRun& run) {
  run.server->emulate({"eject", "0"});
  run.holder = run.server->client("holder");
  ASSERT_EQ(run.holder->upload(kSmallTree), "");
  ASSERT_EQ(run.holder->last("setCloseCD"), "OK ");
  run.holder->send("burnSession\n");
  for (std::string line; (line = run.holder->readLine(30000)) != "HINT writer reserved";) {
    ASSERT_NE(line.substr(0, 1), "<") << line;
  }
  ASSERT_EQ(run.client->upload(kSmallTree), "");
}

void insertAndFinishTheHolder(FaultRun& run) {
  run.server->emulate({"insert", "0", "cd-r"});
  BurnResult burnt = run.holder->collect();
  EXPECT_EQ(burnt.reply, "OK cdrecord success") << ::testing::PrintToString(burnt.lines);
  EXPECT_EQ(run.holder->last("quit"), "OK ");
  run.holder.reset();
}

void uploadSmall(FaultRun& run) {
  ASSERT_EQ(run.client->upload(kSmallTree), "");
  ASSERT_EQ(run.client->last("setRockRidge"), "OK ");
  ASSERT_EQ(run.client->last("setCloseCD"), "OK ");
}

bool vanishAt(FaultRun& run, const std::string& line, const char* at) {
  if (line != at) return false;
  run.client.reset();
  return true;
}

// Armed only now: the server's tool detection runs the image maker too.
void uploadSmallBehindTheGate(FaultRun& run) {
  uploadSmall(run);
  run.gate.arm();
}

void nothingMore(FaultRun&) {}

const Fault kFaults[] = {
    {"WriterKilledWritingFromTheImageFile", "imageOnTheFly = off\n", {}, uploadLarge,
     [](FaultRun& run, const std::string& line) { return killAtFirstProgress(run, line, "cdrecord-dummy"); },
     nothingMore, "ERR unknown cdrecord error", 1, " S unknown_cdrecord_error"},
    {"WriterKilledWritingOnTheFly", "imageOnTheFly = on\n", {}, uploadLarge,
     [](FaultRun& run, const std::string& line) { return killAtFirstProgress(run, line, "cdrecord-dummy"); },
     nothingMore, "ERR unknown cdrecord error", 1, " S unknown_cdrecord_error"},
    {"ImageMakerKilledOnTheFly", "imageOnTheFly = on\n", {}, uploadLarge,
     [](FaultRun& run, const std::string& line) { return killAtFirstProgress(run, line, "genisoimage"); },
     nothingMore, "ERR can't make CD-image", 1, " S can't_make_CD-image"},
    {"DecoderKilledBeforeTheBurn", "", {}, uploadAndKillTheDecoder,
     [](FaultRun&, const std::string&) { return false; }, expectThePartWritten, "OK cdrecord success", 1, " I OK"},
    {"WriterHangs", "imageOnTheFly = off\n", {{"VEL_TOOL_SILENCE_SECONDS", "2"}, {"VEL_MKISOFS", "GATE"}},
     uploadSmallBehindTheGate,
     [](FaultRun& run, const std::string& line) {
       // The hang starts with the write, not with the medium checks
       // before the image is made.
       if (line != "HINT making image") return false;
       EXPECT_TRUE(run.gate.waitStarted());
       run.server->emulate({"fault", "0", "hang=cdrecord"});
       run.gate.open();
       return false;
     },
     nothingMore, "ERR cdrecord gives no output for 2 seconds", 1, " S cdrecord_gives_no_output_for_2_seconds"},
    {"WriterHangsAtTheMediumCheck", "", {{"VEL_TOOL_SILENCE_SECONDS", "2"}},
     [](FaultRun& run) {
       uploadSmall(run);
       run.server->emulate({"fault", "0", "hang=cdrecord"});
     },
     [](FaultRun&, const std::string&) { return false; }, nothingMore, "ERR cdrecord gives no output for 2 seconds",
     0, ""},
    {"ImageMakerHangsOnTheFly", "imageOnTheFly = on\n",
     {{"VEL_TOOL_SILENCE_SECONDS", "2"}, {"VEL_MKISOFS", "GATE"}}, uploadSmallBehindTheGate,
     [](FaultRun&, const std::string&) { return false; },
     [](FaultRun& run) {
       // It was the image maker of the write that hung (the next burn
       // passes the gate).
       EXPECT_TRUE(run.gate.waitStarted(0));
       run.gate.open();
     },
     "ERR cdrecord gives no output for 2 seconds", 1, " S cdrecord_gives_no_output_for_2_seconds"},
    {"ClientGoneWhileQueuedForTheWriter", "", {}, holdTheWriter,
     [](FaultRun& run, const std::string& line) { return vanishAt(run, line, "HINT rank 1"); }, insertAndFinishTheHolder,
     "", 1, " S OK", 2},
    {"ClientGoneWhileWaitingForAMedium", "", {},
     [](FaultRun& run) {
       run.server->emulate({"eject", "0"});
       uploadSmall(run);
     },
     [](FaultRun& run, const std::string& line) { return vanishAt(run, line, "HINT writer reserved"); }, nothingMore, "",
     0, ""},
    {"ClientGoneDuringTheWrite", "imageOnTheFly = on\n", {{"VEL_MKISOFS", "GATE"}}, uploadSmallBehindTheGate,
     [](FaultRun& run, const std::string& line) {
       if (line != "HINT cdrecord started") return false;
       EXPECT_TRUE(run.gate.waitStarted());
       run.client.reset();
       run.gate.open();
       return true;
     },
     [](FaultRun& run) {
       ASSERT_TRUE(run.server->waitForSuccessfulBurns(1)) << run.server->log();
       IsoReader::expectTree(run.server->mediumImage(0), kSmallTree);
     },
     "", 1, " S OK"},
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class BurnFault : public ::testing::TestWithParam<Fault> {};

// A client logged in as "keeper" (password "pw") whose closed session
// "bystander" holds two files.
std::unique_ptr<BurnClient> bystander(BurnServer& server) {
  std::unique_ptr<String> password(Accounts::encrypt("pw"));
  writeFile(server.dir() / "etc/accounts", std::string("keeper:") + password->c_str() + ":keeper@example.org\n");
  auto client = std::make_unique<BurnClient>(server.port());
  EXPECT_EQ(client->open().back(), "OK connected");
  EXPECT_EQ(client->last("setProtocol 3"), "OK ");
  EXPECT_EQ(client->last("login keeper pw"), "OK LOGIN completed");
  EXPECT_EQ(client->last("newSession bystander"), "OK ");
  EXPECT_EQ(client->upload({{"mine.txt", "mine\n"}, {"sub/more.bin", std::string(2500000, 'm')}}), "");
  EXPECT_EQ(client->last("closeSession"), "OK ");
  return client;
}

// The store's figures on the status page (its sessions and the megabytes
// they hold) against the spool on disk.
void expectTheStoreCountsTheDisk(const BurnServer& server) {
  int descriptor = connectTo(server.port());
  ASSERT_GE(descriptor, 0);
  sendAll(descriptor, "GET /status.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string page = readAvailable(descriptor, 10000);
  close(descriptor);
  std::vector<std::string> sessions = sessionDirectories(server.dir() / "spool");
  int kiloBytes = 0;
  for (const std::string& directory : sessions) kiloBytes += readInfo(directory).sizeInKBytes;
  std::smatch figures;
  ASSERT_TRUE(std::regex_search(page, figures, std::regex(">(\\d+) projects<.*?>(\\d+) MB<"))) << page;
  EXPECT_EQ(std::stoi(figures[1]), static_cast<int>(sessions.size())) << page;
  EXPECT_EQ(std::stoi(figures[2]), kiloBytes / 1024) << page;
}

// The server's open descriptors once the count has stayed the same for a
// tenth of a second, so that the count a run is compared with holds
// nothing passing (a file or connection the server may still be closing
// after its last reply).
int settledDescriptors(pid_t pid) {
  int count = openDescriptors(pid);
  int unchanged = 0;
  waitUntil(
      [&] {
        int now = openDescriptors(pid);
        unchanged = now == count ? unchanged + 1 : 0;
        count = now;
        return unchanged >= 5;
      },
      60000);
  return count;
}

// Threads and descriptors of the server are back where they were: the
// connections of the run have closed and their threads have ended or
// wait for the next connection (at most one for each client that was
// connected at the same time).
void expectThreadsAndDescriptorsBack(pid_t pid, int descriptors, int threads, int clientsAtOnce) {
  EXPECT_TRUE(waitUntil(
      [&] { return openDescriptors(pid) == descriptors && threadsOf(pid) <= threads + clientsAtOnce; }, 60000))
      << "descriptors " << descriptors << " -> " << openDescriptors(pid) << ", threads " << threads << " -> "
      << threadsOf(pid);
}

TEST_P(BurnFault, IsSurvived) {
  const Fault& fault = GetParam();
  FaultRun run;
  BurnServer::Environment environment;
  for (const auto& [name, value] : fault.environment) {
    environment.emplace_back(name, value == "GATE" ? run.gate.path() : value);
  }
  run.server = std::make_unique<BurnServer>(fault.config, true, environment);
  BurnServer& server = *run.server;
  ASSERT_TRUE(server.ready()) << server.log();

  // Another user's closed session, and its connection still open.
  run.bystander = bystander(server);
  std::string spool = server.dir() / "spool";
  std::string bystanderDir = spool + "/keeper-bystander";
  ASSERT_TRUE(fileExists(bystanderDir + "/Velserver.info")) << server.log();
  Listing bystanderFiles = listFiles(bystanderDir);
  std::string bystanderInfo = readFile(bystanderDir + "/Velserver.info");
  pid_t pid = server.pid();
  int descriptors = settledDescriptors(pid);
  int threads = threadsOf(pid);

  run.client = server.client();
  fault.prepare(run);
  ASSERT_FALSE(HasFatalFailure());
  run.client->send("burnSession\n");
  BurnResult result;
  for (bool gone = false; !gone && result.reply.empty();) {
    std::string line = run.client->readLine(BurnClient::kBurnTimeoutMs);
    result.lines.push_back(line);
    gone = fault.atLine(run, line);
    if (!gone && (BurnClient::isFinal(line) || line.empty() || line[0] == '<')) result.reply = line;
  }
  EXPECT_EQ(result.reply, fault.reply) << ::testing::PrintToString(result.lines) << server.log();
  fault.finish(run);
  run.client.reset();

  Lines sessions = server.sessionsLines();
  EXPECT_EQ(sessions.size(), fault.records) << ::testing::PrintToString(sessions);
  if (fault.records > 0 && !sessions.empty()) {
    EXPECT_NE(sessions.back().find(fault.record), std::string::npos) << sessions.back();
  }
  EXPECT_TRUE(server.noChildLeft()) << ::testing::PrintToString(server.children());
  expectThreadsAndDescriptorsBack(pid, descriptors, threads, fault.clientsAtOnce);
  EXPECT_EQ(listFiles(bystanderDir), bystanderFiles);
  EXPECT_EQ(readFile(bystanderDir + "/Velserver.info"), bystanderInfo);
  EXPECT_EQ(run.bystander->command("getSessionInfo bystander"), (Lines{"HINT files 2", "HINT tracks 1", "OK "}));
  // The anonymous client's session went with its connection.
  EXPECT_EQ(sessionDirectories(spool), (std::vector<std::string>{bystanderDir}));
  expectInfoFilesMatchTheDisk(spool);
  expectTheStoreCountsTheDisk(server);

  server.emulate({"fault", "0", "clear"});
  server.emulate({"speed", "0", "0"});
  server.expectWriterFreeAndNoChild();
  expectThreadsAndDescriptorsBack(pid, descriptors, threads, fault.clientsAtOnce);
  expectTheStoreCountsTheDisk(server);
}

INSTANTIATE_TEST_SUITE_P(Faults, BurnFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// Reads the status page again and again on its own thread until stopped;
// counts the pages that came whole.
class StatusPageReader {
 public:
  explicit StatusPageReader(int port) : thread_([this, port] { readPages(port); }) {}
  ~StatusPageReader() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int pages() const { return pages_; }
  // Pages that named the holder of a reserved writer.
  int namingPages() const { return naming_; }
  int broken() const { return broken_; }

 private:
  void readPages(int port) {
    while (!done_) {
      int descriptor = connectTo(port);
      if (descriptor < 0) {
        broken_++;
        continue;
      }
      sendAll(descriptor, "GET /status.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
      std::string page = readAvailable(descriptor, 10000);
      close(descriptor);
      (page.find("</html>") != std::string::npos ? pages_ : broken_)++;
      if (page.find("reserved by unknown@127.0.0.1") != std::string::npos) naming_++;
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> pages_{0};
  std::atomic<int> naming_{0};
  std::atomic<int> broken_{0};
  std::thread thread_;
};

// The status page names a reserved writer's user and peer. Clients that
// reserve the writer and vanish end their connections while the page is
// built again and again: every page comes whole, the holder is named while
// it holds the writer, and the server keeps serving. (The window in which
// a page view could read a freed connection is too narrow to be hit from
// outside; the status page's own tests hit it in one process.)
TEST(BurnFaultStatusPage, ReadWhileClientsReserveAndVanish) {
  BurnServer server("showUsers = on\n");
  ASSERT_TRUE(server.ready()) << server.log();
  server.emulate({"eject", "0"});
  StatusPageReader reader(server.port());
  for (int i = 0; i < 6; i++) {
    auto client = server.client("vanishing" + std::to_string(i));
    ASSERT_EQ(client->upload(kSmallTree), "");
    client->send("burnSession\n");
    for (std::string line; (line = client->readLine(30000)) != "HINT writer reserved";) {
      ASSERT_NE(line.substr(0, 1), "<") << line;
    }
    // Gone while the page names it.
    int named = reader.namingPages();
    ASSERT_TRUE(waitUntil([&] { return reader.namingPages() > named; }, 60000));
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return countOf(server.log(), "exception: reservation cancelled") == i + 1; }, 60000));
  }
  reader.stop();
  EXPECT_EQ(reader.broken(), 0);
  server.emulate({"insert", "0", "cd-r"});
  server.expectWriterFreeAndNoChild();
  EXPECT_EQ(server.process().errors(), "");
}

}  // namespace
}  // namespace vel::test
