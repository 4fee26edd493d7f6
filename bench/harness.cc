/*
 * Times pairs of workloads and prints how their medians compare. For each figure run_figures calls
 * set_up, discards one sample of each side, collects one sample a side per round, then calls
 * tear_down and reduces the samples through stats_of. The median and quartiles keep a few
 * disturbed samples from dominating. A figure that cannot be set up or throws RunFailed is counted
 * and the next one starts.
 */
#include "bench/harness.h"

#include <algorithm>
#include <chrono>

namespace bench {

namespace {

double sample_us(const Side& side) {
  double us = side.sample ? side.sample() : time_us(side.run);
  if (side.reset) side.reset();
  return us;
}

// Interpolates between neighbours of an ascending list: for {10, 20, 30, 40} and q 0.25, pos is
// 0.75 and the result 17.5. Clamping hi keeps q = 1 inside the list.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  double pos = q * static_cast<double>(sorted.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

double time_us(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

Stats stats_of(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  // For 10, 20, 30, 40 this gives median 25 and spread (32.5 - 17.5) / 2 = 7.5.
  return {quantile(samples_us, 0.5), (quantile(samples_us, 0.75) - quantile(samples_us, 0.25)) / 2};
}

int run_figures(const std::vector<Figure>& figures, int rounds, std::FILE* out) {
  std::fprintf(out, "%-44s %14s %14s %8s %7s\n", "figure", "subject us", "baseline us", "ratio", "target");
  int skipped = 0;
  for (const Figure& f : figures) {
    if (f.set_up && !f.set_up()) {
      std::fprintf(out, "%-44s skipped\n", f.name.c_str());
      ++skipped;
      continue;
    }
    std::vector<double> a, b;
    try {
      // One unmeasured round warms caches and lazy set-up on both sides.
      sample_us(f.subject);
      sample_us(f.baseline);
      for (int r = 0; r < rounds; ++r) {
        // Alternate which side goes first so neither always runs on a warmer machine.
        if (r % 2 == 0) {
          a.push_back(sample_us(f.subject));
          b.push_back(sample_us(f.baseline));
        } else {
          b.push_back(sample_us(f.baseline));
          a.push_back(sample_us(f.subject));
        }
      }
    } catch (const RunFailed& e) {
      if (f.tear_down) f.tear_down();
      std::fprintf(out, "%-44s failed: %s\n", f.name.c_str(), e.what());
      ++skipped;
      continue;
    }
    // tear_down comes before detail(), so a detail line may use only what outlives it.
    if (f.tear_down) f.tear_down();
    Stats sa = stats_of(a), sb = stats_of(b);
    // A side that samples a difference of two runs can have a median of zero or less; the ratio is
    // then printed as 0.
    double ratio = sb.median_us > 0 ? sa.median_us / sb.median_us : 0;
    char target[16] = "      -";  // a figure with no target
    if (f.target > 0) std::snprintf(target, sizeof target, "%6.2fx", f.target);
    std::fprintf(out, "%-44s %8.1f +-%4.0f %8.1f +-%4.0f %7.2fx %s\n", f.name.c_str(), sa.median_us,
                 sa.spread_us, sb.median_us, sb.spread_us, ratio, target);
    std::fprintf(out, "  %s against %s\n", f.subject.name.c_str(), f.baseline.name.c_str());
    if (f.detail) std::fprintf(out, "  %s\n", f.detail().c_str());
  }
  std::fflush(out);
  return skipped;
}

}  // namespace bench
