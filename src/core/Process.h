// Process runs one outside tool as a child process: it holds the program
// name and its argument vector, starts the child with its standard input,
// output and error on pipes, hands out the child's output line by line and
// collects its exit status. Cdrecord and Cdrdao replace nextLine to read
// each line as it arrives; the audio converters use the raw-pipe
// operations instead.
//
// A Process lives on the stack of the operation that runs the tool, on one
// connection thread, and is never shared: it has no lock. It owns the
// argument texts, the pipe descriptors, the line reader and a per-run log
// file. The destructor kills (SIGKILL, the child's whole process group) and
// reaps a child that has not been waited for and closes every descriptor,
// so no zombie, running child or descriptor outlives the object, whatever
// exception ends the operation.
//
// The server is multi-threaded, so the child does nothing between fork and
// exec but async-signal-safe system calls on data prepared before the fork
// (argument vector, candidate program paths, trace file name); it is forked
// with every signal blocked and puts the server's handlers back to the
// defaults before it takes any signal. Every pipe is made close-on-exec and
// the child marks every descriptor above 2 close-on-exec, so tools never
// inherit the server's sockets or files.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace vel {

class LineReader;

class Process {
 public:
  // Entries of the argument vector including the program; the slot after
  // the last one always holds null.
  static constexpr int kMaxArgs = 255;
  static constexpr int kArgSize = 1024;

  // Keeps a copy of `program` as argument 0. Opens nothing.
  explicit Process(const char* program);
  // Virtual, since nextLine may be overridden.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Formats one argument printf-style (cut to 1023 characters) and appends
  // a copy. Returns the new argument count. Throws "Process::addArg: to
  // many args" when the vector already holds 255 entries.
  int addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Makes `descriptor` the child's standard input instead of a new pipe.
  // The descriptor is taken over: start closes it after the fork, the
  // destructor when start never ran. Call before start.
  void setStdin(int descriptor);
  // With the log's level above 8, the lines read are copied to the file `path`
  // (parent directories made, truncated; nowhere when it cannot be
  // opened or has a ".." component); otherwise to the program log at
  // level 5.
  void setLogFile(const char* path);
  // Writes the program and its arguments to the program log (level 4).
  void logCommand();

  // Starts the child in `workingDirectory` (null: the server's directory).
  // With `separateStderr` false standard error shares the stdout pipe and
  // lines come from it; with true stderr has its own pipe, lines come from
  // stderr and stdout is left for raw reading. Throws "outPipe failed",
  // "inPipe failed", "errPipe failed", "fork failed" or "open inStream
  // failed" (and "Process::start: already started" on a second call).
  void start(const char* workingDirectory, bool separateStderr);

  // The next line of the child's output without its line end, or null
  // when the output has ended (or before start). The text belongs to the
  // line reader and stays valid until the next call. `timeoutSeconds` above
  // 0 limits the wait: Exception* "timeout", the child keeps running.
  // Each line is first copied to the output log.
  virtual const char* nextLine(int timeoutSeconds);

  // start(null, false), nextLine(0) until the end, then getResult().
  int run();
  // A run whose status answers a question (is a disc in the drive, what
  // does the tool print for its version) or is not acted on (the tray
  // commands) rather than telling of a failure: its status other than 0
  // is not counted among the failed tool runs of the metrics.
  void answersAQuestion() { failureCounted_ = false; }
  // Waits for the child (once) and returns its result: 0..255 exit status,
  // 1000 + N after signal N, 256 when waiting failed, -1 never started.
  int getResult();
  // SIGTERM to a started child not yet waited for, then getResult(); a
  // child still running after terminateGraceMs gets SIGKILL (result 1009).
  // Returns the stored result otherwise.
  int terminate();
  // Milliseconds a terminated child may take to end; 10000 unless a test
  // shortens it.
  static int terminateGraceMs;

  // True when the next nextLine will not block. False before start.
  bool lineReady();
  int stdoutFd() const { return stdoutPipe_[0]; }
  int stderrFd() const { return stderrPipe_[0]; }
  // The write end of the child's stdin pipe, -1 once closed (or when
  // setStdin gave the child another input).
  int stdinFd() const { return stdinPipe_[1]; }
  // Non-blocking read from the child's stdout: what read returns.
  ssize_t readStdout(void* buffer, size_t size);
  // Non-blocking write to the child's stdin: what write returns.
  ssize_t writeStdin(const void* buffer, size_t size);
  // Closes the stdin write end so the child sees the end of its input.
  void closeStdin();
  // Blocks until stdout is readable or stdin writable; returns the count
  // of ready descriptors, or -1 (errno set; EBADF when neither is open).
  int waitForIO();
  // What waitForPipes found ready, as bits.
  static constexpr int kStdoutReady = 1;
  static constexpr int kStdinReady = 2;
  static constexpr int kStderrReady = 4;
  // Blocks until stdout is readable, stdin writable or, with
  // `watchStderr`, the separate stderr pipe readable; a pipe whose other
  // end is closed counts as ready. Returns the ready bits, or -1 (errno
  // set; EBADF when none of the pipes is open). A caller that watches
  // stderr must read it, or stop watching it once it has ended.
  int waitForPipes(bool watchStderr);

  pid_t pid() const { return pid_; }
  const char* program() const { return args_[0]; }
  int argCount() const { return argc_; }
  // Argument `index` (0 is the program); null past the last one.
  const char* arg(int index) const {
    return index >= 0 && index < argc_ ? args_[index] : nullptr;
  }

 private:
  void openPipes(bool separateStderr);
  void copyToOutputLog(const char* line);
  void closeOutputLog();
  static void closeDescriptor(int& descriptor);

  int argc_;
  char* args_[kMaxArgs + 1];
  pid_t pid_;
  int result_;
  bool failureCounted_ = true;
  int stdinPipe_[2];
  int stdoutPipe_[2];
  int stderrPipe_[2];
  LineReader* reader_;
  FILE* outputLog_;
};

}  // namespace vel
