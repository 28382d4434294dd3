// Shared by the C++ measurement programs: a monotonic clock, the summary of
// a set of samples, and the one line format every program of the benchmark
// writes, so the report reads all of them the same way.
#ifndef TARNVEL_BENCH_SAMPLES_H
#define TARNVEL_BENCH_SAMPLES_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Median (the mean of the middle two for an even count), minimum and
// maximum, in the samples' unit.
struct Summary {
  double median = 0, min = 0, max = 0;
  std::size_t count = 0;
};

inline Summary summarise(std::vector<double> v) {
  Summary s;
  if (v.empty())
    return s;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  s.count = n;
  return s;
}

// figure <TAB> measurement <TAB> bytes <TAB> median, min, max seconds per
// operation <TAB> samples
inline void emit(std::FILE *out, const std::string &figure,
                 const std::string &what, long long bytes, const Summary &s) {
  std::fprintf(out, "%s\t%s\t%lld\t%.9g\t%.9g\t%.9g\t%zu\n", figure.c_str(),
               what.c_str(), bytes, s.median, s.min, s.max, s.count);
  std::fflush(out);
}

} // namespace bench

#endif
