// Write rate of the drive emulator: an image of N MB (default 700) written
// from standard input by cdrecord-dummy at full speed, against `cat` copying
// the same file into a file on the same disk. Each pair runs three times in
// turn; the best run of each is reported, from a file and from a pipe.
//
// usage: emulatorWriteBench [MB]
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs the shell script `script` (fixed words; the paths come as its
// arguments "$1", ...); its duration in seconds, or -1 on failure.
double timed(const std::string& script, const std::vector<std::string>& arguments) {
  double start = now();
  if (!vel::bench::succeeded(vel::bench::startScript(script, arguments))) {
    fprintf(stderr, "failed: %s\n", script.c_str());
    return -1;
  }
  return now() - start;
}

void makeSource(const std::string& path, int64_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MB of pseudo-random data
  uint64_t x = 88172645463325252ull;
  for (int64_t mb = 0; mb < megabytes; ++mb) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 700;
  if (megabytes <= 0) {
    fprintf(stderr, "usage: emulatorWriteBench [MB]\n");
    return 2;
  }
  std::string dir = std::string(VEL_BUILD_DIR) + "/bench-emulator";
  std::string emulator = std::string(VEL_BUILD_DIR) + "/tools/emulator";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string source = dir + "/source.img", copy = dir + "/copy.img";
  makeSource(source, megabytes);
  int64_t blocks = megabytes * 512;
  // The scripts' arguments: $1 the source, $2 its plain copy, $3 the
  // emulator's folder, $4 its state, $5 the track's blocks, $6 the medium's.
  const std::vector<std::string> arguments = {source, copy, emulator, dir + "/state", std::to_string(blocks),
                                              std::to_string(blocks + 20000)};
  const std::string insert = "VEL_EMULATOR_DIR=\"$4\" \"$3/Velemu\" insert 0 cd-r \"$6\" >/dev/null";
  const std::string write =
      "VEL_EMULATOR_DIR=\"$4\" \"$3/cdrecord-dummy\" dev=0,0,0 -v tsize=\"$5\"s -data - >/dev/null";
  const std::string syncCopy = " && sync \"$2\"", syncMedium = " && sync \"$4/drive0/medium.img\"";
  struct Variant {
    const char* name;
    std::string baseline, emulated;
    double bestBaseline = 1e30, bestEmulated = 1e30;
  } variants[] = {
      {"from a file", "cat \"$1\" > \"$2\"" + syncCopy, write + " < \"$1\"" + syncMedium},
      {"from a pipe", "cat \"$1\" | cat > \"$2\"" + syncCopy, "cat \"$1\" | " + write + syncMedium},
  };
  for (int round = 0; round < 3; ++round) {
    for (Variant& v : variants) {
      std::filesystem::remove(copy);
      double base = timed(v.baseline, arguments);
      if (timed(insert, arguments) < 0) return 1;
      double emu = timed(v.emulated, arguments);
      if (base < 0 || emu < 0) return 1;
      v.bestBaseline = std::min(v.bestBaseline, base);
      v.bestEmulated = std::min(v.bestEmulated, emu);
    }
  }
  printf("emulator write of %lld MB from standard input, best of 3 (data synced to disk)\n",
         static_cast<long long>(megabytes));
  printf("%-12s %14s %14s %8s\n", "input", "cat MB/s", "emulator MB/s", "ratio");
  for (const Variant& v : variants)
    printf("%-12s %14.1f %14.1f %7.0f%%\n", v.name, megabytes / v.bestBaseline, megabytes / v.bestEmulated,
           100.0 * v.bestBaseline / v.bestEmulated);
  std::filesystem::remove_all(dir);
  return 0;
}
