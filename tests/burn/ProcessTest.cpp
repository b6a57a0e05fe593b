// The process runner against real programs: argument vectors, line
// splitting, result codes, logging of commands and output, trace files,
// the raw pipes, and that no child, zombie or descriptor outlives a
// Process whatever ends the operation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogSettings.h"
#include "support/TempDir.h"
#include "core/Process.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace vel {
namespace {

// VEL_SOURCE_DIR is a string from the build, so the fixture scripts are found in the source tree
// whatever directory the test runs in. The trailing slash matters because the tests append bare
// file names such as "printargs.sh".
const std::string kFixtures = std::string(VEL_SOURCE_DIR) + "/tests/burn/fixtures/";
// Seconds a child may take to write a line it is sure to write: the wait
// ends with the line, and on a loaded machine a shell's start alone can
// take seconds.
constexpr int kLineSeconds = 60;

// Counts the entries of /proc/self/fd, leaving out "." and "..". The leak tests call it before and
// after their work and compare the two numbers, so only the difference matters. It returns -1 if
// the directory cannot be opened.
int countOpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  return count - 1;  // the directory stream itself
}

// True when this process has no child left, running or zombie.
bool noChildLeft() {
  // With WNOHANG, waitpid gives 0 while a child still runs, a pid when it has just reaped a
  // zombie, and -1 with ECHILD only when there is no child at all. A zombie found here is reaped
  // by the call, so a second call could answer true where the first answered false.
  int status;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// must tell the two apart use stat instead.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads every line of the child, keeping copies.
std::vector<std::string> allLines(Process& process) {
  // nextLine ends the loop with a null pointer at the end of the output. A silence longer than
  // kLineSeconds throws instead, and that exception passes through to the test.
  std::vector<std::string> lines;
  while (const char* line = process.nextLine(kLineSeconds)) lines.emplace_back(line);
  return lines;
}

// Runs a script with standard error joined to standard output, and expects it to exit with 0. The
// script goes through "%s" because addArg takes a format: a percent sign in the script reaches the
// shell unchanged. The output is drained before the result is asked for, so the child cannot block
// on a full pipe.
std::vector<std::string> runShell(const char* script) {
  Process process("sh");
  process.addArg("-c");
  process.addArg("%s", script);
  process.start(nullptr, false);
  std::vector<std::string> lines = allLines(process);
  EXPECT_EQ(0, process.getResult()) << script;
  return lines;
}

// Gives the whole suite one temporary log directory, and each test a known log level with no debug
// categories. Tests look at the log through logTexts and logHas, which skip what was written
// before the test began. TearDown puts level and categories back and checks that the test left no
// child.
class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = vel::test::makeTempDir("vel-process-");
    ASSERT_FALSE(dir.empty());
    suiteDir_ = new std::string(dir);
    Config::setText(savedLogDir_, config.logDir);
    test::useLogDir(dir.c_str());
    logger.open(false);
  }
  static void TearDownTestSuite() {
    // The logger is turned away from the suite's directory before that directory is removed, and
    // only then given back the saved path. The savedLogDir_ text must therefore stay valid until
    // here.
    test::useLogDir("/nonexistent/vel-process-log");
    logger.reopen();
    test::useLogDir(savedLogDir_);
    EXPECT_EQ(test::removeFolder(*suiteDir_), "");
    delete suiteDir_;
  }
  void SetUp() override {
    savedLevel_ = logger.level();
    Config::setText(savedDebug_, logger.debugCategories().c_str());
    test::setLogDebug("");
    test::setLogLevel(1);
    // The log is shared by all tests of the suite, so its present length marks where this test's
    // own lines begin.
    logStart_ = readWholeFile(logPath()).size();
  }
  void TearDown() override {
    test::setLogLevel(savedLevel_);
    test::setLogDebug(savedDebug_);
    Config::setText(savedDebug_, nullptr);
    // The test body has returned by now and its local Process objects are destroyed, so a child
    // found here has outlived its Process.
    EXPECT_TRUE(noChildLeft());
  }
  static std::string logPath() { return *suiteDir_ + "/log"; }
  // The texts (without time and thread) logged since the test began.
  std::vector<std::string> logTexts() const {
    // The log may only grow during a test: substr throws if the file has become shorter than
    // logStart_.
    std::istringstream in(readWholeFile(logPath()).substr(logStart_));
    std::vector<std::string> texts;
    // Cuts six digits, a space, "T" with at least five digits and another space. "123456 T01234 L4
    // Process: <sh>" becomes "L4 Process: <sh>", which can be compared without knowing time or
    // thread.
    std::regex prefix("^[0-9]{6} T[0-9]{5,} ");
    for (std::string line; std::getline(in, line);) texts.push_back(std::regex_replace(line, prefix, ""));
    return texts;
  }
  // Compares whole lines, so the expected text must include the level mark, such as "L4 ", and a
  // mere part of a line does not match.
  bool logHas(const std::string& text) const {
    for (const std::string& line : logTexts()) {
      if (line == text) return true;
    }
    return false;
  }

  // Allocated in SetUpTestSuite and deleted in TearDownTestSuite. logPath dereferences it, so it
  // can be called only between the two.
  static std::string* suiteDir_;
  static char* savedLogDir_;
  int savedLevel_ = 1;
  char* savedDebug_ = nullptr;
  size_t logStart_ = 0;
};

std::string* ProcessTest::suiteDir_ = nullptr;
char* ProcessTest::savedLogDir_ = nullptr;

// The program name takes slot 0, so the first addArg returns 2 and the 254th returns 255. Slot 255
// stays null, the end mark that exec needs. The fixture prints the number of its arguments and
// then one argument a line, which makes 255 lines for 254 arguments.
TEST_F(ProcessTest, ArgumentVectorLimitsAndCutting) {
  {
    Process none((kFixtures + "printargs.sh").c_str());
    none.start(nullptr, false);
    EXPECT_EQ(std::vector<std::string>{"0"}, allLines(none));
    EXPECT_EQ(0, none.getResult());
  }
  Process full((kFixtures + "printargs.sh").c_str());
  for (int i = 1; i <= 254; i++) EXPECT_EQ(i + 1, full.addArg("arg%d", i));
  try {
    full.addArg("one too many");
    FAIL() << "the 255th added argument was accepted";
  } catch (Exception* e) {
    // Exceptions are thrown as pointers and the catcher owns them; the unique_ptr frees this one
    // even if a check below leaves the block.
    std::unique_ptr<Exception> owned(e);
    EXPECT_STREQ("Process::addArg: to many args", e->what());
  }
  // The refused argument must have changed nothing: the count is still 255 and the process can be
  // started as it is.
  EXPECT_EQ(255, full.argCount());
  EXPECT_EQ(nullptr, full.arg(255));
  full.start(nullptr, false);
  std::vector<std::string> lines = allLines(full);
  ASSERT_EQ(255u, lines.size());
  EXPECT_EQ("254", lines[0]);
  EXPECT_EQ("arg254", lines[254]);

  Process longArg("x");
  longArg.addArg("%s", std::string(5000, 'z').c_str());
  // An argument longer than 1023 characters is cut to that length without an error.
  EXPECT_EQ(std::string(1023, 'z'), longArg.arg(1));
}

// An exit status is passed on as it is, and death by a signal becomes 1000 plus the signal number:
// SIGKILL (9) gives 1009, SIGTERM (15) gives 1015. A program that cannot be executed gives 128, a
// working directory that cannot be entered 129, and a process never started -1.
TEST_F(ProcessTest, ResultCodes) {
  struct Case {
    const char* script;
    int result;
  } cases[] = {
      {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -KILL $$", 1009}, {"kill -TERM $$", 1015},
  };
  for (const Case& c : cases) {
    Process process("sh");
    process.addArg("-c");
    process.addArg("%s", c.script);
    EXPECT_EQ(c.result, process.run()) << c.script;
    // getResult after run must repeat the stored value, since the child is already reaped and
    // cannot be waited for twice.
    EXPECT_EQ(c.result, process.getResult()) << "stored result of " << c.script;
  }

  Process missing("/nonexistent/program");
  missing.addArg("-version");
  EXPECT_EQ(128, missing.run());

  Process notInPath("vel-no-such-program-anywhere");
  notInPath.start(nullptr, false);
  EXPECT_EQ(nullptr, notInPath.nextLine(0));
  EXPECT_EQ(128, notInPath.getResult());

  Process badDirectory("pwd");
  badDirectory.start("/nonexistent/directory", false);
  EXPECT_TRUE(allLines(badDirectory).empty());
  EXPECT_EQ(129, badDirectory.getResult());

  Process neverStarted("true");
  EXPECT_EQ(-1, neverStarted.getResult());
  EXPECT_EQ(-1, neverStarted.terminate());
  EXPECT_EQ(nullptr, neverStarted.nextLine(0));
  EXPECT_FALSE(neverStarted.lineReady());
}

TEST_F(ProcessTest, WorkingDirectoryAndSearchPath) {
  Process pwd("pwd");
  pwd.start("/usr/share", false);
  EXPECT_EQ(std::vector<std::string>{"/usr/share"}, allLines(pwd));
  EXPECT_EQ(0, pwd.getResult());

  // A script without "#!" line runs through the shell, as with execvp.
  std::string script = *suiteDir_ + "/plain-script";
  // The temporary stream is destroyed at the end of the statement, so the script is flushed and
  // closed before it is run. The file is created without execute permission, hence the chmod.
  std::ofstream(script) << "echo plain $1\n";
  chmod(script.c_str(), 0755);
  Process plain(script.c_str());
  plain.addArg("ok");
  plain.start(nullptr, false);
  EXPECT_EQ(std::vector<std::string>{"plain ok"}, allLines(plain));

  // A relative PATH entry names the server's directory, not the child's:
  // the program of the same name in the working directory is not run.
  std::string work = *suiteDir_ + "/work";
  // The order counts: mkdir makes one level only, so work must exist before work/tools.
  for (const std::string& dir : {*suiteDir_ + "/tools", work, work + "/tools"}) mkdir(dir.c_str(), 0755);
  for (const auto& [dir, text] : {std::pair{*suiteDir_, "server"}, std::pair{work, "working-folder"}}) {
    std::string tool = dir + "/tools/which-one";
    // The two programs differ only in the word they print, which tells the test which one was run.
    // They name /bin/sh by its full path and use the shell's own echo, because PATH will hold
    // nothing but relative entries.
    std::ofstream(tool) << "#!/bin/sh\necho " << text << "\n";
    chmod(tool.c_str(), 0755);
  }
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  const char* path = getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string savedPath = path != nullptr ? path : "";
  ASSERT_EQ(0, chdir(suiteDir_->c_str()));
  // From the suite directory, each of the three leads to tools/which-one, which prints "server".
  // If the entry were looked up after the child had changed to work, the same text would lead to
  // work/tools/which-one. In ":tools" the empty first entry stands for the current directory,
  // which holds no such program, so the search goes on.
  for (const char* entries : {"tools", "./tools", ":tools"}) {
    SCOPED_TRACE(entries);
    setenv("PATH", entries, 1);
    Process which("which-one");
    which.start(work.c_str(), false);
    EXPECT_EQ(std::vector<std::string>{"server"}, allLines(which));
  }
  // PATH and the current directory belong to the whole process; later tests start "sh" or "echo"
  // by bare name and need the old PATH.
  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(0, chdir(here));
}

// A carriage return with a line feed after it ends one line, not two, and the last "c" is
// delivered although nothing ends it. In the second case two backspaces after "10%" end that line
// but rub out only "0%". The "1" stays and "20%" is added to it, giving "120%".
TEST_F(ProcessTest, LinesEndAtLineFeedCarriageReturnAndBackspaces) {
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), runShell("printf 'a\\rb\\r\\nc'"));
  EXPECT_EQ((std::vector<std::string>{"10%", "120%"}), runShell("printf '10%%\\b\\b20%%\\n'"));
}

TEST_F(ProcessTest, StandardErrorJoinedOrApart) {
  EXPECT_EQ((std::vector<std::string>{"out 1", "err 2", "out 3"}),
            runShell("echo out 1; echo err 2 >&2; echo out 3"));

  // With standard error apart, nextLine reads the progress text and standard output is left for
  // readStdout. The few bytes of image data fit into the pipe, so the child can finish although
  // they are read last.
  Process apart("sh");
  apart.addArg("-c");
  apart.addArg("echo image data; echo progress >&2");
  apart.start(nullptr, true);
  EXPECT_GE(apart.stderrFd(), 0);
  EXPECT_EQ(std::vector<std::string>{"progress"}, allLines(apart));
  char buffer[64] = {};
  ssize_t n;
  while ((n = apart.readStdout(buffer, sizeof buffer - 1)) < 0 && errno == EAGAIN) apart.waitForIO();
  // At the end of the data or on an error n is not positive; the string is then empty and the
  // comparison fails plainly.
  EXPECT_EQ("image data\n", std::string(buffer, n > 0 ? n : 0));
  EXPECT_EQ(0, apart.getResult());
}

// Fills every free descriptor number below the highest open one, so that
// a descriptor limit just above it leaves exactly the room wanted.
std::vector<int> fillDescriptorHoles() {
  // The directory stream's own descriptor may be the highest seen, and closedir frees it again.
  // Since open gives the lowest free number, the first one above highest shows that no hole is
  // left. The last element returned is that highest number, not a descriptor to close: the caller
  // must take it off first.
  int highest = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && atoi(entry->d_name) > highest) highest = atoi(entry->d_name);
  }
  closedir(dir);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (fd > highest) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  fillers.push_back(highest);
  return fillers;
}

// Each pipe takes two descriptors, and they are made in the order out, in, err. Room for 1 stops
// the first pipe, room for 3 the second, and room for 5 the third, which is made only with
// separate standard error.
TEST_F(ProcessTest, PipeFailuresAreNamedAndAStartAfterwardsLeaksNothing) {
  struct Case {
    int room;
    bool separateStderr;
    const char* message;
  } cases[] = {{1, false, "outPipe failed"}, {3, false, "inPipe failed"}, {5, true, "errPipe failed"}};
  for (const Case& c : cases) {
    int descriptorsBefore = countOpenDescriptors();
    {
      Process tool("true");
      std::vector<int> fillers = fillDescriptorHoles();
      struct rlimit saved, tight;
      ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
      tight = saved;
      // The limit is one more than the highest number allowed. With 9 as the highest open
      // descriptor and room for 3, it becomes 13 and leaves 10, 11 and 12 free.
      tight.rlim_cur = static_cast<rlim_t>(fillers.back() + 1 + c.room);
      fillers.pop_back();
      ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
      std::string message;
      try {
        tool.start(nullptr, c.separateStderr);
      } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        message = e->what();
      }
      // Limit and fillers are undone before the checks, as the second start below needs free
      // descriptors.
      setrlimit(RLIMIT_NOFILE, &saved);
      for (int fd : fillers) close(fd);
      EXPECT_EQ(c.message, message);
      EXPECT_EQ(-1, tool.pid());
      // The same object is started again after the failure. Pipe ends left from the first attempt
      // would show in the count taken after the block, when the Process is destroyed.
      tool.start(nullptr, c.separateStderr);
      EXPECT_TRUE(allLines(tool).empty());
      EXPECT_EQ(0, tool.getResult()) << c.message;
    }
    EXPECT_EQ(descriptorsBefore, countOpenDescriptors()) << c.message;
  }
}

TEST_F(ProcessTest, RawPipesRoundTrip) {
  Process cat("cat");
  cat.start(nullptr, true);
  // More than a pipe holds by default, so writing and reading must take turns: if everything were
  // written first, cat would block on its full output and stop reading.
  std::string sent(200000, 'x');
  std::string received;
  size_t written = 0;
  while (true) {
    ASSERT_GT(cat.waitForIO(), 0);
    if (written < sent.size()) {
      ssize_t n = cat.writeStdin(sent.data() + written, sent.size() - written);
      if (n > 0) written += n;
      // Closing the input is what makes cat finish, and so what brings the zero from readStdout
      // that ends the loop. The outer condition is false from then on, so this happens once.
      if (written == sent.size()) cat.closeStdin();
    }
    char buffer[8192];
    ssize_t n = cat.readStdout(buffer, sizeof buffer);
    if (n == 0) break;
    // A negative count means nothing to read yet; the loop goes back to waitForIO.
    if (n > 0) received.append(buffer, n);
  }
  EXPECT_EQ(sent.size(), received.size());
  EXPECT_EQ(0, cat.getResult());
}

TEST_F(ProcessTest, SetStdinFeedsOneChildIntoAnother) {
  Process source("printf");
  source.addArg("one\\ntwo\\n");
  source.start(nullptr, true);
  int descriptorsBefore = countOpenDescriptors();
  Process sink("tr");
  sink.addArg("a-z");
  sink.addArg("A-Z");
  // start closes the descriptor it was given, so the sink gets a duplicate and the source keeps
  // its own.
  sink.setStdin(dup(source.stdoutFd()));
  sink.start(nullptr, false);
  EXPECT_EQ((std::vector<std::string>{"ONE", "TWO"}), allLines(sink));
  EXPECT_EQ(0, sink.getResult());
  EXPECT_EQ(0, source.getResult());
  // The duplicate given to setStdin was closed by start; only the sink's
  // own stdout read end is still open.
  EXPECT_EQ(descriptorsBefore + 1, countOpenDescriptors());
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorOfTheServer) {
  int leaky = open("/dev/null", O_RDONLY);  // opened without close-on-exec
  // Numbers 0 to 2 would be open in the child anyway as its standard streams, and the test would
  // prove nothing. The script ends with an echo in both cases, so its exit status is 0 as runShell
  // expects.
  ASSERT_GE(leaky, 3);
  char script[128];
  snprintf(script, sizeof script, "test -e /proc/self/fd/%d && echo open || echo closed", leaky);
  EXPECT_EQ(std::vector<std::string>{"closed"}, runShell(script));
  close(leaky);
}

// An explicit terminate ends the child with SIGTERM, and asking again returns the stored 1015. The
// destructor uses SIGKILL, seen only in the log as 1009. The "L*" lines depend on the debug
// category set here and appear although the level is 1.
TEST_F(ProcessTest, TerminateAndDestructorEndTheChild) {
  test::setLogLevel(1);
  test::setLogDebug("Process");
  {
    Process sleeper("sleep");
    sleeper.addArg("30");
    sleeper.start(nullptr, false);
    try {
      sleeper.nextLine(1);
      FAIL() << "no timeout";
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      EXPECT_STREQ("timeout", e->what());
    }
    EXPECT_EQ(1015, sleeper.terminate());
    EXPECT_EQ(1015, sleeper.terminate());
  }
  pid_t pid;
  {
    Process sleeper("sleep");
    sleeper.addArg("30");
    sleeper.start(nullptr, false);
    // Taken while the object lives, because the log lines checked below contain the pid.
    pid = sleeper.pid();
  }
  EXPECT_TRUE(logHas("L* ~Process() sleep " + std::to_string(pid) + " result = 1009"));
  EXPECT_TRUE(logHas("L* start() sleep " + std::to_string(pid)));
}

TEST_F(ProcessTest, TerminateKillsAChildThatIgnoresSigterm) {
  int saved = Process::terminateGraceMs;
  // Shortens the wait between SIGTERM and SIGKILL, which all Process objects share, so the old
  // value must be put back.
  Process::terminateGraceMs = 300;
  Process stubborn("sh");
  stubborn.addArg("-c");
  stubborn.addArg("trap '' TERM; echo ready; while :; do sleep 1; done");
  stubborn.start(nullptr, false);
  // "ready" is printed after the trap is set. Without waiting for it, SIGTERM could arrive first
  // and end the shell with 1015.
  ASSERT_STREQ("ready", stubborn.nextLine(kLineSeconds));
  EXPECT_EQ(1009, stubborn.terminate());
  Process::terminateGraceMs = saved;
}

// The server's own SIGTERM handler ends the process with status 0. A
// SIGTERM that reaches a child before it has become the tool must still
// end it by the signal, never through a handler of the server.
void exitLikeTheServer(int) { _exit(0); }

TEST_F(ProcessTest, TerminateRightAfterStartIsNeverHandledByTheServer) {
  struct sigaction handler = {}, previous = {};
  handler.sa_handler = exitLikeTheServer;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGTERM, &handler, &previous));
  std::vector<int> results;
  // The moment between fork and exec is short, so the start is repeated 200 times to hit it. A
  // child that ran the handler would give 0 instead of 1015; only such odd results are collected,
  // so the failure message shows them.
  for (int i = 0; i < 200; i++) {
    Process sleeper("sleep");
    sleeper.addArg("30");
    sleeper.start(nullptr, false);
    int result = sleeper.terminate();
    if (result != 1015) results.push_back(result);
  }
  sigaction(SIGTERM, &previous, nullptr);
  EXPECT_EQ(std::vector<int>{}, results);
}

TEST_F(ProcessTest, DestructorAlsoEndsWhatTheToolStarted) {
  // Orphans become our children, so the test can see how they ended.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  pid_t grandchild;
  {
    Process tool((kFixtures + "spawnsleeper.sh").c_str());
    tool.start(nullptr, false);
    const char* line = tool.nextLine(kLineSeconds);
    ASSERT_NE(nullptr, line);
    // The fixture's first line is the pid of the process it started. The number is taken before
    // the tool, and the line with it, goes away.
    grandchild = atoi(line);
  }
  int status = 0;
  // Works only because of the subreaper setting above. It also reaps the grandchild, which
  // TearDown would otherwise find as a child left over.
  EXPECT_EQ(grandchild, waitpid(grandchild, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessTest, LinesGoToTheProgramLogOrToTheRunFile) {
  std::string runFile = *suiteDir_ + "/user/20240102030405.001";
  test::setLogLevel(5);
  {
    Process tool("sh");
    tool.addArg("-c");
    tool.addArg("echo 100%% done; echo second");
    tool.setLogFile(runFile.c_str());
    tool.logCommand();
    tool.start(nullptr, false);
    allLines(tool);
    char expected[64];
    // At level 5 an output line is logged with "S" and the pid, padded to five digits. The percent
    // sign in the output must come through unchanged, so a line of output must never be used as a
    // format.
    snprintf(expected, sizeof expected, "L5 S%05d 100%% done", static_cast<int>(tool.pid()));
    EXPECT_TRUE(logHas(expected)) << expected;
    EXPECT_TRUE(logHas("L4 Process: <sh>"));
    EXPECT_TRUE(logHas("L4        1: <-c>"));
    EXPECT_TRUE(logHas("L4        2: <echo 100% done; echo second>"));
  }
  struct stat info;
  EXPECT_NE(0, stat(runFile.c_str(), &info)) << "no run file below logLevel 9";

  test::setLogLevel(9);
  // Moves the start mark forward so that the check at the end sees only lines of the second run.
  // That run does not call logCommand, whose lines would contain the word "first" too.
  logStart_ = readWholeFile(logPath()).size();
  {
    Process tool("sh");
    tool.addArg("-c");
    tool.addArg("echo first; echo second");
    tool.setLogFile(runFile.c_str());
    tool.start(nullptr, false);
    allLines(tool);
  }
  EXPECT_EQ("first\nsecond\n", readWholeFile(runFile));
  for (const std::string& line : logTexts()) EXPECT_EQ(std::string::npos, line.find("first")) << line;
}

TEST_F(ProcessTest, RunFileNeverLeavesTheLogDirectory) {
  test::setLogLevel(9);
  std::string outside = *suiteDir_ + "-escaped-run-log";
  // As text the path begins with the log directory, but it resolves to a neighbour of it:
  // "/tmp/d/../d-escaped-run-log" is "/tmp/d-escaped-run-log". Comparing only the beginning of the
  // path would let it pass.
  std::string path = *suiteDir_ + "/../" + outside.substr(outside.rfind('/') + 1);
  // A file left by an earlier run would make the check below fail.
  unlink(outside.c_str());
  {
    Process tool("echo");
    tool.addArg("line");
    tool.setLogFile(path.c_str());
    tool.start(nullptr, false);
    EXPECT_EQ(std::vector<std::string>{"line"}, allLines(tool));
  }
  struct stat info;
  EXPECT_NE(0, stat(outside.c_str(), &info)) << outside;
  unlink(outside.c_str());
}

// The child writes a number for each step into childs/<pid>. The 5 comes only when exec has
// returned, that is, failed; a program that was started ends the trace at 4.
TEST_F(ProcessTest, TraceFilesShowHowFarTheChildGot) {
  test::setLogDebug("Process::start");
  struct Case {
    const char* program;
    const char* trace;
  } cases[] = {{"true", "1\n2\n3\n4\n"}, {"/nonexistent/tool", "1\n2\n3\n4\n5\n"}};
  for (const Case& c : cases) {
    Process process(c.program);
    process.run();
    std::string path = *suiteDir_ + "/childs/" + std::to_string(process.pid());
    EXPECT_EQ(c.trace, readWholeFile(path)) << c.program;
  }
}

// How one of the many runs below ends.
void runOnce(int kind) {
  switch (kind % 5) {
    case 0: {  // a short run to the end
      Process p("echo");
      p.addArg("hello");
      if (p.run() != 0) throw new Exception("echo failed");
      break;
    }
    case 1: {  // the owner throws in the middle of the output
      Process p("yes");
      p.start(nullptr, false);
      for (int i = 0; i < 3; i++) p.nextLine(kLineSeconds);
      throw new Exception("owner gave up");
    }
    case 2: {  // a time-out while the child is silent
      Process p("sleep");
      p.addArg("10");
      p.start(nullptr, true);
      // sleep prints nothing, so this throws "timeout" after a second and the Process is destroyed
      // while its child still runs.
      p.nextLine(0 + 1);
      break;
    }
    case 3: {  // started, never read, destroyed
      Process p("cat");
      p.start(nullptr, true);
      break;
    }
    default: {  // a program that cannot be executed
      Process p("/nonexistent/tool");
      if (p.run() != 128) throw new Exception("expected 128");
      break;
    }
  }
}

TEST_F(ProcessTest, ThousandRunsLeaveNothingBehind) {
  int descriptorsBefore = countOpenDescriptors();
  int thrown = 0;
  for (int i = 0; i < 1000; i++) {
    // Time-outs cost a second each: run a few of them only.
    int kind = i % 5 == 2 && i >= 10 ? 1 : i;
    try {
      runOnce(kind);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      thrown++;
    }
  }
  // The 200 runs with i % 5 == 1 throw by design and reach this bound alone. The time-outs, left
  // only at i = 2 and 7, and the runs turned into kind 1 come on top.
  EXPECT_GE(thrown, 200);
  EXPECT_EQ(descriptorsBefore, countOpenDescriptors());
  EXPECT_TRUE(noChildLeft());
}

TEST_F(ProcessTest, ThreadsRunChildrenAtTheSameTime) {
  int descriptorsBefore = countOpenDescriptors();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the vector is read after
  // all threads are joined.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 60; i++) {
        Process p("echo");
        p.addArg("%d-%d", t, i);
        p.start(nullptr, false);
        const char* line = p.nextLine(kLineSeconds);
        std::string expected = std::to_string(t) + "-" + std::to_string(i);
        if (line == nullptr || expected != line || p.getResult() != 0) failures[t]++;
        // Now and then a child is destroyed while it is still writing, at the same time as other
        // threads start theirs: nine times a thread, for i = 0, 7 and so on to 56.
        if (i % 7 == 0) {
          Process q("yes");
          q.start(nullptr, false);
          q.nextLine(kLineSeconds);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(6, 0), failures);
  EXPECT_EQ(descriptorsBefore, countOpenDescriptors());
}

}  // namespace
}  // namespace vel
