// Figures over the rounds of a benchmark: the lowest, the median and the
// highest, printed together. Judgements go by the median, so a single
// lucky round cannot make a figure look better than the machine gives.
// A small run for a smoke test: VEL_BENCH_QUICK set in the environment
// makes each benchmark take its smallest sizes (one round, a second or
// a few files each), to show it still works, not to measure.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vel::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  spread.min = values.front();
  spread.max = values.back();
  spread.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return spread;
}

// "min A  median B  max C" with `format` for each figure.
inline std::string spreadText(const Spread& spread, const char* format) {
  char a[64], b[64], c[64];
  snprintf(a, sizeof a, format, spread.min);
  snprintf(b, sizeof b, format, spread.median);
  snprintf(c, sizeof c, format, spread.max);
  return std::string("min ") + a + "  median " + b + "  max " + c;
}

inline bool quickRun() {
  const char* quick = getenv("VEL_BENCH_QUICK");
  return quick != nullptr && quick[0] != '\0' && quick[0] != '0';
}

}  // namespace vel::bench
