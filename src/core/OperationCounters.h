// OperationCounters are the process-wide running totals that the metrics
// page exports: burn results by kind and outcome, bytes written, burn
// durations in histogram buckets, upload bytes announced, and tool runs
// that failed, by tool. They are counted where the events happen (the
// statistics' result record, the upload commands, the child process's
// exit) and only ever grow while the server runs.
//
// Threads: every field is an atomic; any thread adds, any thread reads.
// A reader may see one counter of an event updated before another (the
// histogram's count before its sum): each figure is exact on its own.
#pragma once

#include <atomic>
#include <cstddef>

namespace vel {

class OperationCounters {
 public:
  // Burn kinds as the sessions file records them: "S" data, "I" audio or
  // image, "C" copy; anything else is counted as data.
  enum Kind { kData = 0, kAudioOrImage = 1, kCopy = 2, kKinds = 3 };
  // The tools whose failed runs are told apart; every other program is
  // counted as "other" (the last entry).
  static constexpr const char* kTools[] = {"mkisofs",   "cdrecord", "cdrdao", "growisofs", "dvd+rw-format",
                                           "Velverify", "sox",      "mpg123", "ogg123",    "other"};
  static constexpr int kToolCount = sizeof kTools / sizeof kTools[0];
  // Upper bounds of the burn duration buckets, in seconds (+Inf follows).
  static constexpr double kDurationBounds[] = {10, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
  static constexpr int kBucketCount = sizeof kDurationBounds / sizeof kDurationBounds[0];

  static Kind kindOf(const char* code);
  // The index in kTools of the program at `path`: its last path component,
  // or that name with a "-" suffix taken off ("cdrecord-dummy" is
  // cdrecord; "genisoimage" and "wodim", Debian's names, count as mkisofs
  // and cdrecord).
  static int toolIndexOf(const char* path);

  void countBurn(const char* kindCode, bool ok, long long bytesWritten, long long seconds);
  void countUpload(long long bytes);
  void countToolFailure(const char* path);

  long long burns(Kind kind, bool ok) const { return burns_[kind][ok ? 1 : 0].load(); }
  long long bytesWritten() const { return bytesWritten_.load(); }
  long long uploadBytes() const { return uploadBytes_.load(); }
  long long toolFailures(int tool) const { return toolFailures_[tool].load(); }
  // Burns whose duration was at most kDurationBounds[bucket] (cumulative,
  // as the exposition format counts them).
  long long durationsUpTo(int bucket) const;
  long long durationCount() const { return durationCount_.load(); }
  long long durationSum() const { return durationSum_.load(); }

 private:
  std::atomic<long long> burns_[kKinds][2] = {};
  std::atomic<long long> bytesWritten_{0};
  std::atomic<long long> uploadBytes_{0};
  std::atomic<long long> toolFailures_[kToolCount] = {};
  // Burns per bucket, not cumulative; the last one is beyond every bound.
  std::atomic<long long> durationBuckets_[kBucketCount + 1] = {};
  std::atomic<long long> durationCount_{0};
  std::atomic<long long> durationSum_{0};
};

extern OperationCounters operationCounters;

}  // namespace vel
