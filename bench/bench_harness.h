// The one timing harness of the benchmarks. A figure is only worth its
// baseline when both see the same machine: each comparison runs the work and
// its baseline in alternating rounds (the order swapped every round, so that
// neither always runs on a warm or a cold cache), and reports the median of
// the per-round ratios with their range. Every benchmark prints its results
// as `result` lines that bench/run gathers into one table.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One side of a comparison: `run` is timed, `prepare` (may be empty) runs
// untimed before each `run`.
struct Side {
  std::function<void()> run;
  std::function<void()> prepare = nullptr;
};

// Seconds of each round, the work and its baseline.
struct Rounds {
  std::vector<double> work;
  std::vector<double> baseline;

  std::vector<double> Ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < work.size(); ++i) r.push_back(work[i] / baseline[i]);
    return r;
  }
};

inline double TimeOnce(const Side& side) {
  if (side.prepare) side.prepare();
  const auto start = std::chrono::steady_clock::now();
  side.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One untimed warm-up of each, then `rounds` rounds of both.
inline Rounds Alternate(int rounds, const Side& work, const Side& baseline) {
  TimeOnce(work);
  TimeOnce(baseline);
  Rounds r;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      r.work.push_back(TimeOnce(work));
      r.baseline.push_back(TimeOnce(baseline));
    } else {
      r.baseline.push_back(TimeOnce(baseline));
      r.work.push_back(TimeOnce(work));
    }
  }
  return r;
}

// `unit` scales the medians for the human line: 1e3 for ms, 1e9 / calls for
// ns per call, and so on.
inline void Report(const std::string& work, const std::string& baseline, const Rounds& r, double goal,
                   double unit = 1e3, const char* unitName = "ms") {
  const std::vector<double> ratios = r.Ratios();
  const double lo = *std::min_element(ratios.begin(), ratios.end());
  const double hi = *std::max_element(ratios.begin(), ratios.end());
  std::printf("%s: %.3f %s | %s: %.3f %s | ratio %.2f (%.2f-%.2f, %zu rounds)\n", work.c_str(), Median(r.work) * unit,
              unitName, baseline.c_str(), Median(r.baseline) * unit, unitName, Median(ratios), lo, hi, ratios.size());
  // The machine-readable line that bench/run tabulates.
  std::printf("result\t%s\t%s\t%.3f\t%.3f\t%s\t%.2f\t%.2f\t%.2f\t%.2f\n", work.c_str(), baseline.c_str(),
              Median(r.work) * unit, Median(r.baseline) * unit, unitName, Median(ratios), lo, hi, goal);
  std::fflush(stdout);
}

// A page-aligned buffer, its pages touched once so that no figure pays
// first-touch faults that its baseline does not (or the other way round).
// An unaligned destination makes the kernel's copy several times slower on
// some CPUs, which is why a plain `new[]` is no fair baseline buffer.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("bench: mmap");
      std::exit(1);
    }
    data_ = static_cast<unsigned char*>(p);
    std::memset(data_, 0, size_);
  }
  ~PageBuffer() { ::munmap(data_, size_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_;
  size_t size_;
};

// Rounds from the command line (--rounds N), else `fallback`.
inline int RoundsArgument(int argc, char** argv, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--rounds")) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace bench
