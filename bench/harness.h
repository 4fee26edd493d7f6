// A small side-by-side timer: each figure runs its subject and its baseline in one process,
// interleaved over several rounds so that drift of the machine hits both alike.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Side {
  std::string name;
  std::function<void()> run;  // one timed sample
  std::function<void()> reset;  // untimed, after each sample (a server stopped after its start)
};

struct Figure {
  std::string name;
  double target = 0;  // the ratio aimed at; printed beside the result, never enforced
  // Builds what both sides use; returns false (and says why) when the figure cannot run here.
  std::function<bool()> set_up;
  Side subject;
  Side baseline;
  std::function<void()> tear_down;
};

struct Stats {
  double median_us = 0;
  double spread_us = 0;  // half the distance between the first and third quartile
};

Stats stats_of(std::vector<double> samples_us);

// Runs every figure of the table for `rounds` rounds and prints one line per figure.
int run_figures(const std::vector<Figure>& figures, int rounds, std::FILE* out);

}  // namespace bench
