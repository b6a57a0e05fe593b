// Threads, the buffered socket input, the line reader over real pipes, the
// writer and the small utilities.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/TempDir.h"
#include "core/BufferedInputStream.h"
#include "core/Exception.h"
#include "core/LineReader.h"
#include "core/PrintWriter.h"
#include "core/StreamUtil.h"
#include "core/String.h"
#include "core/Thread.h"
#include "support/ErrorOf.h"
#include "support/ServerFixture.h"

namespace vel {
namespace {

using test::errorOf;

// A pipe whose ends close with the object.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
  ~Pipe() {
    closeWrite();
    if (fds[0] >= 0) close(fds[0]);
  }
  // Nothing reads while this writes, so the bytes must fit into the pipe's own buffer; the largest
  // input here is about 10000 bytes.
  void send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
  }
  void closeWrite() {
    if (fds[1] >= 0) close(fds[1]);
    // Marks the end as closed, so the destructor does not close the number again after a test has
    // done so.
    fds[1] = -1;
  }
  int readEnd() const { return fds[0]; }
};

std::vector<std::string> allLines(const std::string& input) {
  Pipe p;
  p.send(input);
  // Closing before reading gives the reader an end of input; otherwise the loop below would wait
  // for more instead of getting its null.
  p.closeWrite();
  LineReader reader(p.readEnd());
  std::vector<std::string> lines;
  while (const char* line = reader.readLine(0)) lines.push_back(line);
  return lines;
}

TEST(LineReaderTest, LineEndsAndBackspaces) {
  using Lines = std::vector<std::string>;
  // A run of line end characters counts as one end, so empty lines are not reported. A backspace
  // first delivers the text so far and then deletes from it: "ab\bc" gives "ab", then "a" plus
  // "c". Three backspaces in a row deliver "12%" once and leave nothing of it.
  struct Case {
    const char* name;
    std::string input;
    Lines expected;
  } cases[] = {
      {"crlf", "abc\r\ndef\n", {"abc", "def"}},
      {"lf lf is one line end", "abc\n\ndef\n", {"abc", "def"}},
      {"carriage returns redraw", "10%\r20%\r30%\n", {"10%", "20%", "30%"}},
      {"backspace progress", "12%\b\b\b13%\b\b\b14%\n", {"12%", "13%", "14%"}},
      {"one backspace", "ab\bc\n", {"ab", "ac"}},
      {"no line end at end", "xyz", {"xyz"}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, allLines(c.input)) << c.name;
}

TEST(LineReaderTest, FullInputAreaEndsALine) {
  // 5000 characters exceed the reader's area of 4096, so the line comes in two pieces, 4096 and
  // the remaining 904.
  std::string big(5000, 'q');
  std::vector<std::string> lines = allLines(big + "\n");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(4096u, lines[0].size());
  EXPECT_EQ(904u, lines[1].size());
}

TEST(LineReaderTest, PendingTextAfterBackspacesNeverOverflows) {
  // The backspace leaves 3999 characters pending, and the 6000 that follow would run past 4096 if
  // they were simply added. No piece may be longer than that, and the line after it must still
  // arrive whole.
  std::string input(4000, 'a');
  input += "\b";
  input += std::string(6000, 'b');
  input += "\nlast\n";
  std::vector<std::string> lines = allLines(input);
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 4096u);
  EXPECT_EQ("last", lines.back());
}

TEST(LineReaderTest, SilentWriterTimesOut) {
  Pipe p;
  // The pipe's write end stays open, so the reader meets silence and not an end of input.
  LineReader reader(p.readEnd());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("timeout", errorOf([&] { reader.readLine(1); }));
  // The limit is one second; 900 ms leaves room for rounding in the timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(BufferedInputStreamTest, BytesAreUnsignedAndEndIsMinusOne) {
  Pipe p;
  // As signed characters these would be negative, and 0xff would equal the -1 that stands for the
  // end; read() must give 255 and 228.
  p.send("\xff\xe4");
  p.closeWrite();
  BufferedInputStream in(p.readEnd(), 4096);
  EXPECT_EQ(255, in.read());
  EXPECT_EQ(228, in.read());
  EXPECT_EQ(-1, in.read());
}

TEST(BufferedInputStreamTest, MarkAndReset) {
  Pipe p;
  p.send("ab");
  // A buffer of one byte leaves no spare room, so the mark holds for exactly the one byte asked
  // for.
  BufferedInputStream in(p.readEnd(), 1);
  in.mark(1);
  EXPECT_EQ('a', in.read());
  in.reset();
  EXPECT_EQ('a', in.read());
  EXPECT_EQ('b', in.read());
  in.reset();  // two bytes read after a mark of one: the mark is gone
  p.send("c");
  EXPECT_EQ('c', in.read());
  // The mark is still gone, so this must not bring "c" back; the next read finds the end.
  in.reset();
  p.closeWrite();
  EXPECT_EQ(-1, in.read());
}

TEST(BufferedInputStreamTest, AvailableAnswersAtOnceForBufferedBytes) {
  Pipe p;
  p.send("xy");
  BufferedInputStream in(p.readEnd(), 4096);
  // This read takes both bytes from the pipe, so "y" is now only in the buffer. Asking the
  // descriptor alone would wait the full ten seconds.
  EXPECT_EQ('x', in.read());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(in.available(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ('y', in.read());
  EXPECT_FALSE(in.available(100));
}

TEST(BufferedInputStreamTest, ReadinessFoundByAPollLastsOnlyUntilTheNextRead) {
  Pipe p;
  p.send("z");
  BufferedInputStream in(p.readEnd(), 4096);
  EXPECT_TRUE(in.available(10000));
  EXPECT_TRUE(in.available(10000));
  EXPECT_EQ('z', in.read());
  // The byte that made the descriptor readable is gone: asking again
  // waits, and finds nothing.
  EXPECT_FALSE(in.available(50));
  p.send("w");
  EXPECT_TRUE(in.available(10000));
  EXPECT_EQ('w', in.read());
  EXPECT_FALSE(in.available(50));
}

TEST(PrintWriterTest, WritesThroughADuplicateAndNeverClosesTheOriginal) {
  Pipe p;
  {
    PrintWriter out(p.fds[1]);
    EXPECT_NE(p.fds[1], out.descriptor());
    String s("hello ");
    out.print(s);
    out.print("world\n");
  }
  p.send("still open\n");
  p.closeWrite();
  LineReader reader(p.readEnd());
  EXPECT_STREQ("hello world", reader.readLine(0));
  EXPECT_STREQ("still open", reader.readLine(0));
}

TEST(PrintWriterTest, BadDescriptorThrowsDupMessage) {
  // 987654 is not an open descriptor, so dup fails with error 9, EBADF on Linux.
  EXPECT_EQ("PrintWriter::PrintWriter: dup 9 Bad file descriptor", errorOf([] { PrintWriter out(987654); }));
}

TEST(UtilityTest, ParseBoolean) {
  // Case and outer blanks do not matter, but a blank inside the word does: "o n" is refused, like
  // "yes" and the empty text.
  struct Case {
    const char* text;
    int expected;  // 1 true, 0 false, -1 throws
  } cases[] = {{" On ", 1}, {"TRUE", 1}, {"1", 1}, {"\ttrue\t", 1}, {"off", 0},
               {"0", 0},    {"False", 0}, {"yes", -1}, {"", -1}, {"o n", -1}};
  for (const auto& c : cases) {
    try {
      // A row that should throw but returns fails here, since -1 equals neither 1 nor 0.
      EXPECT_EQ(c.expected, parseBoolean(c.text) ? 1 : 0) << c.text;
    } catch (Exception* e) {
      // The exception is thrown as a pointer, so the catcher has to delete it.
      std::unique_ptr<Exception> hold(e);
      EXPECT_EQ(-1, c.expected) << c.text;
      EXPECT_STREQ("invalid boolean", e->what());
    }
  }
}

TEST(UtilityTest, MakeParentDirsCreatesPrefixesOnly) {
  std::string base = vel::test::makeTempDir("vel-mkdirs-");
  ASSERT_FALSE(base.empty());
  std::string path = std::string(base) + "/x/y/z";
  // Only the part before the last slash is created: x and y, but not z.
  makeParentDirs(path.c_str());
  struct stat st;
  EXPECT_EQ(0, stat((std::string(base) + "/x/y").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_NE(0, stat(path.c_str(), &st));
  EXPECT_EQ(test::removeFolder(base), "");
}

TEST(UtilityTest, SkipBytesStopsAtEnd) {
  FILE* f = tmpfile();
  std::string data(40000, 'a');
  data += "TAIL";
  fwrite(data.data(), 1, data.size(), f);
  rewind(f);
  // Must stop exactly at the 40000th byte, or the next four would not read "TAIL".
  skipBytes(f, 40000);
  char tail[5] = {0};
  EXPECT_EQ(4u, fread(tail, 1, 4, f));
  EXPECT_STREQ("TAIL", tail);
  skipBytes(f, 100);  // past the end: returns
  fclose(f);
}

TEST(UtilityTest, WaitReadable) {
  Pipe p;
  // A duplicate, because fclose closes its descriptor and the Pipe closes its own later.
  FILE* in = fdopen(dup(p.readEnd()), "r");
  EXPECT_EQ(0, waitReadable(in, 1));
  p.send("x\ny\n");
  EXPECT_EQ(1, waitReadable(in, 1));
  EXPECT_EQ('x', fgetc(in));  // stdio now holds "\ny\n" in its buffer
  // The descriptor itself has nothing left to read, so the answer must take stdio's buffer into
  // account.
  EXPECT_EQ(1, waitReadable(in, 1));
  fclose(in);
}

// The counters live outside the object and are reached by pointer, because the thread object is
// gone by the time they are checked.
struct CountingThread : Thread {
  std::atomic<int>* runs;
  std::atomic<int>* deleted;
  CountingThread(std::atomic<int>* r, std::atomic<int>* d) : runs(r), deleted(d) {}
  ~CountingThread() override { (*deleted)++; }
  void run() override { (*runs)++; }
};

TEST(ThreadTest, StartRunsDetachedAndDeletesTheObject) {
  std::atomic<int> runs{0}, deleted{0};
  for (int i = 0; i < 20; i++) EXPECT_EQ(0, Thread::start(new CountingThread(&runs, &deleted)));
  // The wait is for the deletions, which come after run(), so both counts are final. It also keeps
  // the local counters alive while the threads use them.
  test::waitUntil([&] { return deleted.load() >= 20; }, 10000);
  EXPECT_EQ(20, runs.load());
  EXPECT_EQ(20, deleted.load());
}

}  // namespace
}  // namespace vel
