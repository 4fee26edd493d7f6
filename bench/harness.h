// A small side-by-side timer: each figure runs its subject and its baseline in one process,
// interleaved over several rounds so that drift of the machine hits both alike.
#pragma once

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// Thrown by a side whose run failed: the figure is reported failed and the table goes on.
struct RunFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Side {
  std::string name;
  std::function<void()> run;  // one timed sample
  std::function<void()> reset;  // untimed, after each sample (a server stopped after its start)
  // Instead of timing `run`: a side that takes its own sample, in microseconds (a cost per item
  // from two timed runs, or a run that is repeated when something outside spoilt it).
  std::function<double()> sample;
};

// Microseconds `run` took.
double time_us(const std::function<void()>& run);

struct Figure {
  std::string name;
  double target = 0;  // the ratio aimed at; printed beside the result, never enforced
  // Builds what both sides use; returns false (and says why) when the figure cannot run here.
  std::function<bool()> set_up;
  Side subject;
  Side baseline;
  std::function<void()> tear_down;
  // A line printed under the figure after its runs (what its samples were made of).
  std::function<std::string()> detail;
};

struct Stats {
  double median_us = 0;
  double spread_us = 0;  // half the distance between the first and third quartile
};

Stats stats_of(std::vector<double> samples_us);

// Runs every figure of the table for `rounds` rounds and prints one line per figure; returns how
// many were skipped or failed.
int run_figures(const std::vector<Figure>& figures, int rounds, std::FILE* out);

}  // namespace bench
