// A 5 GB file onto an emulated BD-R: refused at its upload while the
// medium is a CD, taken once the client chose BD-R, written through the
// image maker's UDF part (-allow-limited-size), verified by the server
// (the verify program reads the large file from the UDF part) and read
// back byte for byte from the disc image's UDF tree with 7-Zip; isoinfo,
// xorriso and bsdtar read the disc's ISO 9660 tree. The source is a sparse
// file with marks at its start, around 4 GiB and at its end; the written
// medium stays sparse.
//
// The server's spool holds the upload as a real 5 GB file: the test skips
// without 12 GB free space.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

constexpr long long kFileBytes = 5000000000LL;  // 5 GB, above 4 GiB
constexpr long long kPiece = 1LL << 30;
constexpr long long kFreeBytesNeeded = 12LL << 30;

struct Mark {
  long long offset;
  const char* text;
};
const Mark kMarks[] = {{0, "head of the large file"}, {(4LL << 30) - 8, "across 4 GiB"}, {kFileBytes - 4, "tail"}};

long long freeBytes(const std::string& path) {
  struct statvfs status;
  return statvfs(path.c_str(), &status) == 0 ? static_cast<long long>(status.f_bavail) * status.f_frsize : 0;
}

void makeSparseSource(const std::string& path) {
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(ftruncate(file, kFileBytes), 0);
  for (const Mark& mark : kMarks) {
    ASSERT_EQ(pwrite(file, mark.text, strlen(mark.text), mark.offset), static_cast<ssize_t>(strlen(mark.text)));
  }
  close(file);
}

// Sends `length` bytes of `file` from `offset` behind a putFileContinue.
std::string sendPiece(BurnClient& client, int file, long long offset, long long length) {
  if (!client.send("putFileContinue " + std::to_string(length) + "\n")) return "<send failed>";
  std::vector<char> buffer(8 << 20);
  for (long long done = 0; done < length;) {
    ssize_t n = pread(file, buffer.data(), static_cast<size_t>(std::min<long long>(length - done, buffer.size())),
                      offset + done);
    if (n <= 0 || !client.send(std::string(buffer.data(), static_cast<size_t>(n)))) return "<send failed>";
    done += n;
  }
  return client.collect(60000).reply;
}

// Reads `command`'s standard output and compares it with the bytes of
// `path`; "" when they are the same, else where they part.
std::string compareOutput(const std::vector<std::string>& command, const std::string& path) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, 0);
    dup2(pipeEnds[1], 1);
    dup2(nothing, 2);
    std::vector<char*> words;
    for (const std::string& word : command) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> got(4 << 20), expected(4 << 20);
  long long at = 0;
  std::string difference;
  for (;;) {
    ssize_t n = read(pipeEnds[0], got.data(), got.size());
    if (n <= 0) break;
    if (!difference.empty()) continue;
    if (pread(source, expected.data(), static_cast<size_t>(n), at) != n ||
        memcmp(got.data(), expected.data(), static_cast<size_t>(n)) != 0) {
      difference = "differs in the " + std::to_string(n) + " bytes from " + std::to_string(at);
    }
    at += n;
  }
  close(pipeEnds[0]);
  close(source);
  int status = 0;
  waitpid(child, &status, 0);
  if (!difference.empty()) return difference;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the reader failed";
  return at == kFileBytes ? "" : "read " + std::to_string(at) + " bytes";
}

TEST(LargeFileBurn, AFileOfFiveGBOnABDRByteForByte) {
  BurnServer server("maxMBytesInSpoolDir = 60000\nmaxMBytesPerSession = 30000\n", false);
  if (freeBytes(server.dir().path()) < kFreeBytesNeeded) {
    GTEST_SKIP() << "needs 12 GB free space for a 5 GB upload in the spool";
  }
  server.emulate({"writes", "0", "bd"});
  server.emulate({"insert", "0", "bd-r"});
  ASSERT_TRUE(server.start()) << server.log();
  TempDir source;
  std::string large = source / "large.bin";
  makeSparseSource(large);
  int file = open(large.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);

  auto client = server.client();
  ASSERT_EQ(client->upload({{"small.txt", "beside the large file\n"}}), "");
  ASSERT_EQ(client->last("putFileStart large.bin"), "OK file created");
  // A CD cannot take it: the piece that reaches 4 GiB is refused.
  for (long long offset = 0; offset < 3 * kPiece; offset += kPiece) {
    ASSERT_EQ(sendPiece(*client, file, offset, kPiece), "OK file continued");
  }
  EXPECT_EQ(sendPiece(*client, file, 3 * kPiece, kPiece), "ERR a file of 4 GB or more needs a DVD or BD medium");
  ASSERT_EQ(client->last("setMedium BD-R"), "OK ");
  for (long long offset = 3 * kPiece; offset < kFileBytes; offset += kPiece) {
    ASSERT_EQ(sendPiece(*client, file, offset, std::min(kPiece, kFileBytes - offset)), "OK file continued");
  }
  close(file);
  ASSERT_EQ(client->last("putFileEnd 644 1000000000"), "OK file closed");
  ASSERT_EQ(client->last("setRockRidge"), "OK ");
  ASSERT_EQ(client->last("setVerify"), "OK ");
  BurnResult result = client->burn("", 300000);
  ASSERT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  EXPECT_NE(std::find(result.lines.begin(), result.lines.end(), "Velverify Verify finished: 0 errors"),
            result.lines.end())
      << ::testing::PrintToString(result.lines);
  Lines run = server.toolRuns("growisofs-dummy").back();
  EXPECT_NE(std::find(run.begin(), run.end(), "-allow-limited-size"), run.end()) << ::testing::PrintToString(run);
  // The bytes written, in 64 bits, in the statistics.
  Lines sessions = server.sessionsLines();
  ASSERT_FALSE(sessions.empty());
  const std::string& line = sessions.back();
  size_t end = line.find(" S OK");
  ASSERT_NE(end, std::string::npos) << line;
  size_t begin = line.rfind(' ', end - 1);
  EXPECT_GT(std::stoll(line.substr(begin + 1, end - begin - 1)), kFileBytes) << line;

  std::string image = server.mediumImage(0);
  ASSERT_NE(image, "");
  struct stat status;
  ASSERT_EQ(stat(image.c_str(), &status), 0);
  EXPECT_GT(status.st_size, kFileBytes);
  EXPECT_LT(static_cast<long long>(status.st_blocks) * 512, 64LL << 20) << "the disc image is not sparse";

  // The UDF tree holds the whole file.
  EXPECT_EQ(compareOutput({"7zz", "x", "-so", image, "large.bin"}, large), "");
  // The ISO 9660 tree: both names, the small file whole (the large one's
  // entry there shows its size modulo 4 GiB, as genisoimage documents).
  EXPECT_EQ(IsoReader::file(image, "/small.txt"), "beside the large file\n");
  ProgramResult listed = runProgram({"xorriso", "-indev", image, "-find", "/", "-type", "f"}, {}, 60000, false);
  EXPECT_NE(listed.output.find("'/large.bin'"), std::string::npos) << listed.output;
  ProgramResult tar = runProgram({"bsdtar", "-x", "-O", "-f", image, "small.txt"}, {}, 60000, false);
  EXPECT_EQ(tar.output, "beside the large file\n");
  unlink(image.c_str());
  server.expectWriterFreeAndNoChild();
}

}  // namespace
}  // namespace vel::test
