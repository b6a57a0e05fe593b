// Decoding while uploading, against the decoder alone: a 10-minute MP3 and
// a 10-minute Ogg Vorbis file are sent to a freshly started Velserver with
// putTrack over loopback (timed from the command to the reply of the
// closeSession that finishes the track), and the same decoder with the
// same arguments decodes the same file from disk into a file in the same
// run. Prints the median, the fastest and the slowest of the rounds of
// each, and the ratio of the medians read as in the other upload
// benchmarks: the decoder's seconds over the upload's (1 is as fast as the
// decoder alone, below 1 slower).
//
// Usage: audioUploadBench [minutes] [rounds]   (defaults 10 and 5)
// VEL_BENCH_SMOKE=1 makes it 1 minute and 1 round (a smoke test);
// VERBOSE=1 prints each upload's putTrack and closeSession times; KEEP=1
// leaves the server's directory (configuration, log) in /tmp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "RawBaseline.h"

namespace {

using namespace vel::bench;


// "median (min .. max)" in seconds.
std::string secondsOf(const Rounds& rounds) {
  char text[64];
  snprintf(text, sizeof text, "%7.3f (%.3f .. %.3f)", rounds.median(), rounds.min(), rounds.max());
  return text;
}

// One upload of `data` as a track of `type`, timed up to the end of the
// session that closes the track. Returns seconds, or -1 on failure.
double upload(BenchServer& server, const std::string& type, const std::string& data) {
  int s = server.connect();
  if (s < 0) return -1;
  BenchClient client(s);
  if (client.command("newSession").rfind("OK", 0) != 0) return -1;
  Clock::time_point start = Clock::now();
  std::string stored = client.command("putTrack " + type + " " + std::to_string(data.size()), data);
  double storedSeconds = secondsSince(start);
  std::string closed = client.command("closeSession");
  double seconds = secondsSince(start);
  if (getenv("VERBOSE") != nullptr) {
    fprintf(stderr, "putTrack %.3f s, with closeSession %.3f s\n", storedSeconds, seconds);
  }
  if (stored != "OK file stored" || closed.rfind("OK", 0) != 0) {
    fprintf(stderr, "upload of %s failed: %s / %s\n", type.c_str(), stored.c_str(), closed.c_str());
    return -1;
  }
  client.command("quit");
  return seconds;
}

double decodeAlone(const std::string& decoder, const std::string& file, const std::string& out) {
  Clock::time_point start = Clock::now();
  std::vector<std::string> words;
  std::istringstream split(decoder);
  for (std::string word; split >> word;) words.push_back(word);
  ChildFiles files;
  files.in = file;
  files.out = out;
  bool ok = runProgram(words, files);
  double seconds = secondsSince(start);
  long long size = 0;
  struct stat status;
  if (stat(out.c_str(), &status) == 0) size = status.st_size;
  unlink(out.c_str());
  return ok && size > 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = smokeRun();
  int minutes = argc > 1 ? atoi(argv[1]) : smoke ? 1 : 10;
  int rounds = argc > 2 ? atoi(argv[2]) : smoke ? 1 : 5;
  if (minutes <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [minutes] [rounds]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  BenchServer server;
  server.stopSignal = SIGKILL;
  if (!server.start("vel-audio-bench",
                    "logLevel = 2\nremoveSessions = on\nmaxMBytesPerSession = 2000\n"
                    "maxMBytesInSpoolDir = 20000\n")) {
    fprintf(stderr, "the server did not start:\n%s", server.output().c_str());
    return 1;
  }
  std::string fixtures = server.dir() + "/export/";
  std::string tone = fixtures + "tone.wav";
  printf("making %d minutes of audio as MP3 and Ogg ...\n", minutes);
  fflush(stdout);
  // Two tones and a little noise, so that the encoders have work to do.
  ChildFiles quiet;
  quiet.err = "/dev/null";
  if (!runProgram({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", tone, "synth", std::to_string(minutes * 60),
                   "sine", "440", "sine", "660", "whitenoise", "vol", "0.3"},
                  quiet) ||
      !runProgram({"lame", "--quiet", "-b", "128", tone, fixtures + "tone.mp3"}) ||
      !runProgram({"oggenc", "-Q", "-q", "4", tone, "-o", fixtures + "tone.ogg"})) {
    fprintf(stderr, "cannot make the fixtures (sox, lame, oggenc)\n");
    return 1;
  }
  unlink(tone.c_str());

  struct Case {
    const char* type;
    const char* file;
    const char* decoder;
  } cases[] = {
      {"mp3", "tone.mp3", "mpg123 -q -r 44100 -s --stereo -"},
      {"ogg", "tone.ogg", "ogg123 -d raw -f - -q -"},
  };
  printf("%d round(s); load: %s", rounds, readFile("/proc/loadavg").c_str());
  printf("%-4s %9s  %-24s  %-24s  %s\n", "type", "input MB", "decoder alone s", "putTrack s",
         "decoder s / putTrack s (medians)");
  int status = 0;
  for (const Case& c : cases) {
    std::string file = fixtures + c.file;
    std::string data = readFile(file);
    Rounds alone, uploaded;
    for (int round = 0; round < rounds; round++) {
      double a = decodeAlone(c.decoder, file, server.dir() + "/spool/alone.raw");
      double u = upload(server, c.type, data);
      if (a < 0 || u < 0) {
        status = 1;
        break;
      }
      alone.add(a);
      uploaded.add(u);
    }
    if (status != 0) break;
    printf("%-4s %9.1f  %s  %s  %5.3f\n", c.type, data.size() / 1e6, secondsOf(alone).c_str(),
           secondsOf(uploaded).c_str(), alone.median() / uploaded.median());
  }
  return status;
}
